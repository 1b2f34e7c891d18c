// Keeps the study-room store serving the signed-in account and fresh (every 3 s, when the window
// comes back, whenever native code reports a change), and turns each finished room session into
// one history record. Renders nothing.
import { useEffect } from "react";
import { useAuth } from "../account/auth";
import { inNativeShell, listenEvent, type Unlisten } from "../bridge/native";
import { roomHistoryRecord } from "../model/rooms";
import { useInsights } from "../stores/insights";
import { useStudyRoom } from "../stores/studyRoom";

export const ROOM_POLL_MS = 3_000;

export function RoomPoller() {
  const userId = useAuth((s) => s.user?.id ?? null);

  useEffect(() => {
    const room = useStudyRoom.getState();
    room.resetIdentity(userId);
    if (inNativeShell) void room.readState();
  }, [userId]);

  useEffect(() => {
    const recordFinished = () => {
      const record = roomHistoryRecord(useStudyRoom.getState().view, userId);
      if (record) useInsights.getState().record(record);
    };
    recordFinished();
    return useStudyRoom.subscribe(recordFinished);
  }, [userId]);

  useEffect(() => {
    if (!inNativeShell) return;
    let stopped = false;
    let unlisten: Unlisten | null = null;
    const read = () => {
      if (!stopped) void useStudyRoom.getState().readState();
    };
    const timer = setInterval(read, ROOM_POLL_MS);
    window.addEventListener("focus", read);
    listenEvent("friend-focus-changed", read).then(
      (off) => {
        if (stopped) void off();
        else unlisten = off;
      },
      () => undefined,
    );
    return () => {
      stopped = true;
      clearInterval(timer);
      window.removeEventListener("focus", read);
      if (unlisten) void unlisten();
      unlisten = null;
    };
  }, []);

  useEffect(() => () => useStudyRoom.getState().resetIdentity(null), []);

  return null;
}
