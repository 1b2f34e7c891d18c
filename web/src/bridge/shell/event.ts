// The shell's event interface, loaded on first use.
import { shellBridge, type Unlisten } from "./bridge";

export async function listen<T>(name: string, handler: (payload: T) => void): Promise<Unlisten> {
  const bridge = shellBridge();
  if (!bridge) throw new Error("events are only available in the desktop app");
  return bridge.event.listen(name, (e) => handler(e.payload as T));
}
