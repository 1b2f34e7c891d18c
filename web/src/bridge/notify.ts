// Posts a system notification through the program. A failure is logged; only a caller that promised
// the user a notification (Settings' test) shows it, from the error text answered here.
import { errorText, inNativeShell, invokeCommand } from "./native";

// null once posted, else why not.
export async function postNotification(title: string, body: string): Promise<string | null> {
  if (!inNativeShell) return "notifications are only available in the desktop app";
  try {
    await invokeCommand("notify", { title, body });
    return null;
  } catch (e) {
    const why = errorText(e);
    console.warn("[notify] could not post a notification", why);
    return why;
  }
}
