// The shell's application-information interface, loaded on first use.
import { shellBridge } from "./bridge";

export async function getVersion(): Promise<string> {
  const b = shellBridge();
  if (!b) throw new Error("the version is only known in the desktop app");
  return b.app.getVersion();
}
