// How many site icons load at once. Every concurrent request to the favicon service over HTTP/1.1
// opens a connection of its own in the web engine's network process, and each TLS connection there
// holds its own parsed copy of the system's trusted roots (some 3.4 MiB) for as long as the
// connection lives: a screen with twenty site tiles asked for six connections, over 20 MiB that
// stayed. Two at a time keep two connections, reused one icon after another; the tiles fill in a
// few tenths of a second later at most.
//
// A slot is held from the moment its tile's picture is asked for until it loads, fails, the tile
// goes, or `FAVICON_SLOT_MS` pass (a stalled request must not hold up every other tile).
export const FAVICON_LOADS = 2;
export const FAVICON_SLOT_MS = 4000;

interface Waiter {
  grant: () => void;
}

const queue: Waiter[] = [];
let busy = 0;

function next(): void {
  while (busy < FAVICON_LOADS && queue.length > 0) {
    busy += 1;
    queue.shift()!.grant();
  }
}

// Waits for a slot; `granted` is called once one is free. The returned function gives the slot
// back (or leaves the queue when none was granted yet); calling it again does nothing.
export function takeFaviconSlot(granted: () => void): () => void {
  let state: "waiting" | "held" | "done" = "waiting";
  let timer: ReturnType<typeof setTimeout> | undefined;
  const release = () => {
    if (state === "done") return;
    if (state === "held") {
      busy -= 1;
      if (timer !== undefined) clearTimeout(timer);
    } else {
      const at = queue.indexOf(waiter);
      if (at >= 0) queue.splice(at, 1);
    }
    state = "done";
    next();
  };
  const waiter: Waiter = {
    grant: () => {
      state = "held";
      timer = setTimeout(release, FAVICON_SLOT_MS);
      granted();
    },
  };
  queue.push(waiter);
  next();
  return release;
}
