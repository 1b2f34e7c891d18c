// Home while anything blocks: one running owner at a time, the manual session first, with dots to
// switch between them.
import { useState } from "react";
import type { BlockingOwner } from "../../../blocking/projection";
import type { FocusSession } from "../../../stores/focusSession";
import { ActiveSessionView } from "./ActiveSessionView";
import { OwnerCard } from "./OwnerCard";

export interface OwnerCarouselProps {
  session: FocusSession | null;
  owners: readonly BlockingOwner[];
  now: number;
  onExit: () => void;
}

type Item = { kind: "manual"; session: FocusSession } | { kind: "owner"; owner: BlockingOwner };

export function carouselItems(session: FocusSession | null, owners: readonly BlockingOwner[]): Item[] {
  const items: Item[] = session ? [{ kind: "manual", session }] : [];
  for (const owner of owners) if (owner.kind !== "manual") items.push({ kind: "owner", owner });
  return items;
}

export function dotTooltip(item: Item): string {
  if (item.kind === "manual") return "Focus";
  return item.owner.kind === "schedule" ? `Scheduled · ${item.owner.name}` : item.owner.name;
}

export function OwnerCarousel({ session, owners, now, onExit }: OwnerCarouselProps) {
  const [chosen, setChosen] = useState(0);
  const items = carouselItems(session, owners);
  if (items.length === 0) return null;
  const index = Math.min(chosen, items.length - 1);
  const item = items[index];
  return (
    <div className="flex flex-col items-center gap-4" data-testid="owner-carousel">
      {item.kind === "manual" ? (
        <ActiveSessionView
          key={item.session.id}
          config={item.session.config}
          sessionId={item.session.id}
          start={item.session.startedAt}
          end={item.session.endsAtMs}
          onExit={onExit}
        />
      ) : (
        <OwnerCard key={item.owner.key} owner={item.owner} now={now} />
      )}
      {items.length > 1 && (
        <div className="flex gap-2" role="group" aria-label="Timers">
          {items.map((it, i) => (
            <button
              key={it.kind === "manual" ? "manual" : it.owner.key}
              type="button"
              aria-label={`Go to timer ${i + 1}`}
              aria-current={i === index ? "true" : undefined}
              title={dotTooltip(it)}
              className={`h-2.5 w-2.5 rounded-full ${i === index ? "bg-neutral-900" : "bg-neutral-300"}`}
              onClick={() => setChosen(i)}
            />
          ))}
        </div>
      )}
    </div>
  );
}
