// The one focus-sound player of the workspace: one audio element, created on the first play and
// reused for every track, so two tracks never play together. Every playback request takes a new
// generation number; the outcome of a request that is no longer the latest is ignored.
import { useCallback, useEffect, useRef, useState } from "react";
import { useAuth } from "../../account/auth";
import { soundById } from "../../model/sounds";
import { STORAGE_KEYS } from "../../storage/keys";
import { readJson, writeJson } from "../../storage/safeStorage";
import { releaseMedia } from "../media";

export type SoundPhase = "empty" | "loading" | "playing" | "idle" | "error";

// What the player needs of an audio element (tests hand in a fake).
export interface AudioLike {
  src: string;
  loop: boolean;
  preload: string;
  volume: number;
  play(): Promise<void>;
  pause(): void;
  load(): void;
  removeAttribute(name: string): void;
  addEventListener(type: "error", listener: () => void): void;
  removeEventListener(type: "error", listener: () => void): void;
}

export interface SoundPlayer {
  sound: string;
  phase: SoundPhase;
  vol: number;
  elapsed: number;
  pick(id: string): void;
  toggle(): void;
  setVol(v: number): void;
  stop(): void;
}

export interface SoundPlayerOptions {
  createAudio?: () => AudioLike;
  // The signed-in user now; the stored record is written only while it is the user seen at mount.
  currentUserId?: () => string | null;
}

export const DEFAULT_VOLUME = 0.55;
const TICK_MS = 1_000;

interface StoredSound {
  sound: string;
  volume: number;
  elapsed: number;
}

function readStored(): { sound: string; vol: number; elapsed: number } {
  const v = readJson(STORAGE_KEYS.focusSounds) as Partial<StoredSound> | null;
  const record = v && typeof v === "object" && !Array.isArray(v) ? v : {};
  const vol = typeof record.volume === "number" && Number.isFinite(record.volume) ? clampVol(record.volume) : DEFAULT_VOLUME;
  const known = typeof record.sound === "string" && soundById(record.sound) !== null;
  const elapsed = typeof record.elapsed === "number" && Number.isFinite(record.elapsed) ? Math.max(0, Math.floor(record.elapsed)) : 0;
  return known ? { sound: record.sound as string, vol, elapsed } : { sound: "", vol, elapsed: 0 };
}

function clampVol(v: number): number {
  return Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0;
}

const signedInUser = () => useAuth.getState().user?.id ?? null;

export function useFocusSoundPlayer(options: SoundPlayerOptions = {}): SoundPlayer {
  const createAudio = options.createAudio ?? (() => new Audio() as AudioLike);
  const currentUserId = options.currentUserId ?? signedInUser;

  const [initial] = useState(readStored);
  const [sound, setSound] = useState(initial.sound);
  const [phase, setPhase] = useState<SoundPhase>(initial.sound ? "idle" : "empty");
  const [vol, setVolState] = useState(initial.vol);
  const [elapsed, setElapsed] = useState(initial.elapsed);

  // Mirrors of the state for the callbacks, which must not wait for a render.
  const live = useRef({ sound: initial.sound, phase: (initial.sound ? "idle" : "empty") as SoundPhase, vol: initial.vol, elapsed: initial.elapsed });
  const audio = useRef<AudioLike | null>(null);
  const source = useRef<string | null>(null);
  const generation = useRef(0);
  const ticker = useRef<ReturnType<typeof setInterval> | null>(null);
  const userAtMount = useRef<string | null>(currentUserId());
  const factory = useRef(createAudio);
  const whoNow = useRef(currentUserId);
  whoNow.current = currentUserId;

  const update = useCallback((patch: Partial<typeof live.current>) => {
    Object.assign(live.current, patch);
    if (patch.sound !== undefined) setSound(patch.sound);
    if (patch.phase !== undefined) setPhase(patch.phase);
    if (patch.vol !== undefined) setVolState(patch.vol);
    if (patch.elapsed !== undefined) setElapsed(patch.elapsed);
  }, []);

  const stopTicker = useCallback(() => {
    if (ticker.current !== null) clearInterval(ticker.current);
    ticker.current = null;
  }, []);

  const startTicker = useCallback(() => {
    stopTicker();
    ticker.current = setInterval(() => update({ elapsed: live.current.elapsed + 1 }), TICK_MS);
  }, [stopTicker, update]);

  const onElementError = useCallback(() => {
    if (source.current === null) return;
    stopTicker();
    update({ phase: "error" });
  }, [stopTicker, update]);

  const element = useCallback((): AudioLike => {
    if (!audio.current) {
      const el = factory.current();
      el.loop = true;
      el.preload = "auto";
      el.volume = live.current.vol;
      el.addEventListener("error", onElementError);
      audio.current = el;
    }
    return audio.current;
  }, [onElementError]);

  const playCurrent = useCallback(
    (el: AudioLike) => {
      const g = ++generation.current;
      el.play().then(
        () => {
          if (g !== generation.current) return;
          update({ phase: "playing" });
          startTicker();
        },
        () => {
          if (g !== generation.current) return;
          stopTicker();
          update({ phase: "error" });
        },
      );
    },
    [startTicker, stopTicker, update],
  );

  const start = useCallback(
    (id: string, keepElapsed: boolean) => {
      const found = soundById(id);
      if (!found) {
        generation.current++;
        stopTicker();
        update({ phase: "error" });
        return;
      }
      if (found.sound.pending) return;
      const previous = live.current.sound;
      stopTicker();
      update({ sound: id, phase: "loading", ...(keepElapsed || id === previous ? {} : { elapsed: 0 }) });
      const el = element();
      source.current = found.sound.url;
      el.src = found.sound.url;
      el.load();
      playCurrent(el);
    },
    [element, playCurrent, stopTicker, update],
  );

  const pick = useCallback(
    (id: string) => {
      if (id === live.current.sound && live.current.phase === "playing") return;
      start(id, false);
    },
    [start],
  );

  const toggle = useCallback(() => {
    const { phase: now, sound: current } = live.current;
    if (now === "empty" || now === "loading") return;
    if (now === "error" || source.current === null || !audio.current) {
      start(current, true);
      return;
    }
    if (now === "playing") {
      generation.current++;
      audio.current.pause();
      stopTicker();
      update({ phase: "idle" });
      return;
    }
    update({ phase: "loading" });
    playCurrent(audio.current);
  }, [playCurrent, start, stopTicker, update]);

  const setVol = useCallback(
    (v: number) => {
      const clamped = clampVol(v);
      update({ vol: clamped });
      if (audio.current) audio.current.volume = clamped;
    },
    [update],
  );

  const release = useCallback(() => {
    generation.current++;
    stopTicker();
    const el = audio.current;
    source.current = null;
    if (el) releaseMedia(el);
  }, [stopTicker]);

  const stop = useCallback(() => {
    release();
    update({ sound: "", phase: "empty", elapsed: 0 });
  }, [release, update]);

  const persist = useCallback(() => {
    if (whoNow.current() !== userAtMount.current) return;
    const { sound: s, vol: v, elapsed: e } = live.current;
    writeJson(STORAGE_KEYS.focusSounds, { sound: s, volume: v, elapsed: e } satisfies StoredSound);
  }, []);

  const mounted = useRef(false);
  useEffect(() => {
    if (!mounted.current) {
      mounted.current = true;
      return;
    }
    persist();
  }, [sound, vol, phase, persist]);

  useEffect(
    () => () => {
      release();
      const el = audio.current;
      if (el) el.removeEventListener("error", onElementError);
      audio.current = null;
      persist();
      // React's development double mount runs this and mounts again.
      mounted.current = false;
    },
    [onElementError, persist, release],
  );

  return { sound, phase, vol, elapsed, pick, toggle, setVol, stop };
}
