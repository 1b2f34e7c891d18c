// A screen whose code comes in a chunk of its own, fetched the first time it is shown or asked for
// ahead (`preload`). Until its chunk is in, the screen renders nothing; a chunk that cannot be loaded
// is a render failure, which the crash boundary shows.
import { createElement, useEffect, useState, type ComponentType, type ReactElement } from "react";

export interface LazyScreen<P extends object> {
  (props: P): ReactElement | null;
  preload(): Promise<void>;
}

export function lazyScreen<P extends object>(load: () => Promise<ComponentType<P>>): LazyScreen<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  const fetchChunk = (): Promise<ComponentType<P>> => {
    pending ??= load().then(
      (component) => (loaded = component),
      (e: unknown) => {
        pending = null; // the next ask tries again
        throw e;
      },
    );
    return pending;
  };

  function Screen(props: P): ReactElement | null {
    // Whether this screen has rendered with its chunk: a chunk that comes in between a render
    // without it and this effect must still bring a render.
    const [ready, setReady] = useState(loaded !== null);
    const [failure, setFailure] = useState<{ error: unknown } | null>(null);
    useEffect(() => {
      if (ready) return;
      let live = true;
      fetchChunk().then(
        () => live && setReady(true),
        (error: unknown) => live && setFailure({ error }),
      );
      return () => {
        live = false;
      };
    }, [ready]);
    if (failure) throw failure.error;
    return loaded ? createElement(loaded, props) : null;
  }
  Screen.preload = () => fetchChunk().then(() => undefined);
  return Screen;
}
