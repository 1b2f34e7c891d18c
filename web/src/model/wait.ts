// A pause of `ms` on the page's own timers, so fake timers in tests move it.
export function wait(ms: number): Promise<void> {
  return new Promise<void>((resolve) => setTimeout(resolve, ms));
}

// A watchdog's tick: it starts `run` only when the run it started before has settled, so a slow
// answer never piles calls up behind it; a tick that finds one still running does nothing.
export function oneAtATime(run: () => Promise<unknown>): () => void {
  let running = false;
  return () => {
    if (running) return;
    running = true;
    let started: Promise<unknown>;
    try {
      started = run();
    } catch {
      started = Promise.resolve();
    }
    void started.catch(() => undefined).finally(() => {
      running = false;
    });
  };
}
