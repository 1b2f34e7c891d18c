// One running owner other than the manual session: a preset run, today's occurrence of a schedule
// block or a study room. A hard owner cannot be ended from here; a schedule occurrence ends for
// today only, the block stays for the weeks to come.
import { useRef, useState } from "react";
import { reconcileBlocking, type BlockingOwner } from "../../../blocking/projection";
import { useTranslate } from "../../../dictionary";
import { useFocusRuns } from "../../../stores/focusRuns";
import { useSchedules } from "../../../stores/schedules";
import { roomErrorText, useStudyRoom } from "../../../stores/studyRoom";
import { SuggestFeatureButton } from "../../../ui/feedback/SuggestFeatureButton";
import { SoundMiniPlayer } from "../../../ui/sounds/SoundMiniPlayer";
import { Padlock, RingTimer, secondaryButton } from "./parts";
import { clockText, remainingText } from "./viewState";

export interface OwnerCardTimes {
  remaining: number;
  total: number;
  progress: number;
}

export function ownerCardTimes(owner: Pick<BlockingOwner, "startedAt" | "endsAt">, now: number): OwnerCardTimes {
  const remaining = Math.max(0, Math.round((owner.endsAt - now) / 1000));
  const total = Math.max(1, Math.round((owner.endsAt - owner.startedAt) / 1000));
  return { remaining, total, progress: (total - remaining) / total };
}

// "sch." + block id + "." + the occurrence's start date: the date never holds a dot, a block id may.
export function scheduleOwnerParts(key: string): { blockId: string; occKey: string } | null {
  if (!key.startsWith("sch.")) return null;
  const rest = key.slice("sch.".length);
  const dot = rest.lastIndexOf(".");
  if (dot <= 0) return null;
  return { blockId: rest.slice(0, dot), occKey: rest.slice(dot + 1) };
}

export function endOwner(owner: BlockingOwner): void {
  if (owner.kind === "run") {
    useFocusRuns.getState().end(owner.key.slice("run.".length));
    return;
  }
  if (owner.kind === "schedule") {
    const parts = scheduleOwnerParts(owner.key);
    if (parts && useSchedules.getState().endOccurrence(parts.blockId, parts.occKey, owner.endsAt)) reconcileBlocking();
  }
}

export function RoomOwnerActions({ owner }: { owner: BlockingOwner }) {
  const t = useTranslate();
  const [leaving, setLeaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const busy = useRef(false);

  async function leave() {
    if (busy.current) return;
    // The room shown may have been replaced since this card was drawn: leave only that one.
    if (useStudyRoom.getState().view.localSession?.id !== owner.instanceId) {
      setError(t("room.owner.changed"));
      return;
    }
    busy.current = true;
    setLeaving(true);
    setError(null);
    try {
      await useStudyRoom.getState().leave();
    } catch (e) {
      setError(roomErrorText(e));
    } finally {
      busy.current = false;
      setLeaving(false);
    }
  }

  return (
    <div className="flex flex-col items-center gap-2">
      <div className="flex items-center gap-3">
        <a href="#/study-room" className={secondaryButton}>
          {t("room.owner.open")}
        </a>
        {!owner.hard && (
          <button type="button" className={secondaryButton} aria-busy={leaving} onClick={() => void leave()}>
            {leaving ? t("room.owner.leaving") : t("room.owner.leave")}
          </button>
        )}
      </div>
      {error && (
        <p role="alert" className="text-sm text-[#A42B1B]">
          {error}
        </p>
      )}
    </div>
  );
}

export function OwnerCard({ owner, now }: { owner: BlockingOwner; now: number }) {
  const t = useTranslate();
  const { remaining, progress } = ownerCardTimes(owner, now);
  const label = owner.kind === "room" ? t("room.owner.badge") : owner.kind === "schedule" ? "Scheduled" : "Running";
  const endsAt = clockText(owner.endsAt);
  return (
    <section aria-label={`${label} · ${owner.name}`} className="flex flex-col items-center gap-5" data-testid="owner-card">
      <SuggestFeatureButton />
      <h2 className="flex items-center gap-2 text-lg font-semibold">
        <span aria-hidden="true" className="h-2 w-2 rounded-full bg-[#A42B1B]" />
        {`${label} · ${owner.name}`}
      </h2>
      <RingTimer progress={progress}>
        <span className="text-5xl font-semibold tabular-nums" data-testid="owner-remaining">
          {remainingText(remaining)}
        </span>
        <span className="text-sm opacity-70">remaining</span>
      </RingTimer>
      <p className="text-sm opacity-70">{`ends at ${endsAt}`}</p>
      {owner.hard ? (
        <div className="flex flex-col items-center gap-1">
          <span className="inline-flex items-center gap-1.5 rounded-full bg-white px-3 py-1 text-sm font-semibold">
            <Padlock size={14} />
            Hard lock-in
          </span>
          <span className="text-sm opacity-70">{`Holds until ${endsAt}`}</span>
        </div>
      ) : null}
      {owner.kind === "room" ? (
        <RoomOwnerActions owner={owner} />
      ) : owner.hard ? null : (
        <div className="flex flex-col items-center gap-1">
          <button type="button" className={secondaryButton} onClick={() => endOwner(owner)}>
            End session
          </button>
          {owner.kind === "schedule" && <p className="text-xs opacity-70">Skips today's occurrence — your schedule stays on</p>}
        </div>
      )}
      <div className="w-full max-w-[420px]">
        <SoundMiniPlayer />
      </div>
    </section>
  );
}
