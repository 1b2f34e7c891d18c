// The focus-sound player shared by the workspace's screens: the Sounds screen, the picker, Home's
// sound card and the active session's mini player all read and drive this one player.
import { createContext, useContext, type ReactNode } from "react";
import { useFocusSoundPlayer, type SoundPlayer, type SoundPlayerOptions } from "./player";

const SoundContext = createContext<SoundPlayer | null>(null);

export function SoundProvider({ children, ...options }: { children: ReactNode } & SoundPlayerOptions) {
  const player = useFocusSoundPlayer(options);
  return <SoundContext.Provider value={player}>{children}</SoundContext.Provider>;
}

export function useSoundCtx(): SoundPlayer {
  const player = useContext(SoundContext);
  if (!player) throw new Error("useSoundCtx must be used within a SoundProvider");
  return player;
}
