// The sidebar's open flag: "0" means collapsed, anything else (or nothing) open. A storage failure
// leaves it open at load and is ignored on toggle, so the rail still follows in the running page.
import { useState } from "react";
import { STORAGE_KEYS } from "../storage/keys";
import { tryRead, tryWrite } from "../storage/safeStorage";

export function readSidebarOpen(): boolean {
  const read = tryRead(STORAGE_KEYS.sidebarOpen);
  return !(read.ok && read.value === "0");
}

export function useSidebarOpen(): [boolean, () => void] {
  const [open, setOpen] = useState(readSidebarOpen);
  const toggle = () =>
    setOpen((was) => {
      const next = !was;
      tryWrite(STORAGE_KEYS.sidebarOpen, next ? "1" : "0");
      return next;
    });
  return [open, toggle];
}
