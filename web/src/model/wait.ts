// A pause of `ms` on the page's own timers, so fake timers in tests move it.
export function wait(ms: number): Promise<void> {
  return new Promise<void>((resolve) => setTimeout(resolve, ms));
}
