// What the settings say about the program's updates, from the update status.
import type { UpdateStatus } from "../../account/updates";
import type { DictionaryKey } from "../../dictionary";
import type { ChipTone } from "./kit";

export function updateChip(status: UpdateStatus | null, checking: boolean): { key: DictionaryKey; tone: ChipTone } {
  const stage = status?.stage;
  if (checking || stage === "checking") return { key: "set.checking", tone: "idle" };
  if (stage === "downloading" || stage === "installing") return { key: "set.updating", tone: "idle" };
  if (stage === "available") return { key: "set.updateavail", tone: "idle" };
  if (stage === "error") return { key: "set.checkfailed", tone: "off" };
  return { key: "set.uptodate", tone: "on" };
}

// The line under the chip: the version waiting to install, or the check's error text.
export function updateNote(status: UpdateStatus | null): { key: DictionaryKey; v: string } | { text: string } | null {
  if (!status) return null;
  if (status.available && !status.error && status.stage !== "error") {
    return { key: status.blockedBySession ? "set.updatewait" : "set.updateready", v: status.available };
  }
  if (status.stage === "error" && status.error) return { text: status.error };
  return null;
}

export function versionText(status: UpdateStatus | null, appVersion: string): string {
  return status?.current || appVersion || "—";
}
