// The program's own applications: never offered for blocking and never sent to be blocked.

export const OWN_BUNDLE_IDS: readonly string[] = Object.freeze([
  "in.kelvane.desktop",
  "in.kelvane.desktop.helper",
  "in.kelvane.desktop.app",
]);

export function isOwnAppId(id: string): boolean {
  const norm = id.trim().toLowerCase();
  if (norm === "") return false;
  return OWN_BUNDLE_IDS.includes(norm) || norm.startsWith("in.kelvane.desktop.") || norm === "kelvane";
}
