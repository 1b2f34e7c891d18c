// Random version-4 UUIDs. The program's page runs in a secure context with `crypto.randomUUID`;
// the pattern below serves a page opened some other way.
export function newUuid(): string {
  const c = typeof globalThis !== "undefined" ? globalThis.crypto : undefined;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  const hex = (n: number) => n.toString(16);
  return "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".replace(/[xy]/g, (ch) => {
    const r = randomNibble();
    return hex(ch === "x" ? r : (r & 0x3) | 0x8);
  });
}

function randomNibble(): number {
  const c = typeof globalThis !== "undefined" ? globalThis.crypto : undefined;
  if (c && typeof c.getRandomValues === "function") return c.getRandomValues(new Uint8Array(1))[0] & 0xf;
  return Math.floor(Math.random() * 16);
}
