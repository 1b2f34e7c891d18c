// Posts a system notification through the program. A notification is never worth an error on
// screen: a failure is logged and otherwise ignored.
import { errorText, inNativeShell, invokeCommand } from "./native";

export async function postNotification(title: string, body: string): Promise<void> {
  if (!inNativeShell) return;
  try {
    await invokeCommand("notify", { title, body });
  } catch (e) {
    console.warn("[notify] could not post a notification", errorText(e));
  }
}
