// The settings' building blocks: a titled row with its control and a status chip.
import type { ReactNode } from "react";

export function SettingsRow({
  title,
  subtitle,
  children,
  dimmed = false,
}: {
  title: ReactNode;
  subtitle?: ReactNode;
  children?: ReactNode;
  dimmed?: boolean;
}) {
  return (
    <div className={`set-grp flex items-center gap-4 py-3.5 ${dimmed ? "opacity-55" : ""}`}>
      <div className="min-w-0 flex-1">
        <p className="text-[14.5px] font-semibold">{title}</p>
        {subtitle && <p className="mt-0.5 text-[12.5px] leading-snug text-black/55">{subtitle}</p>}
      </div>
      {children && <div className="flex shrink-0 items-center gap-2">{children}</div>}
    </div>
  );
}

export type ChipTone = "on" | "off" | "idle";

const TONES: Record<ChipTone, { color: string; background: string }> = {
  on: { color: "#2f6b3a", background: "#e3f1e4" },
  off: { color: "#8f2314", background: "#fbe4e0" },
  idle: { color: "#6b645b", background: "#eeeae3" },
};

export function StatusChip({ tone, children }: { tone: ChipTone; children: ReactNode }) {
  const { color, background } = TONES[tone];
  return (
    <span data-tone={tone} className="inline-flex items-center gap-1.5 rounded-full px-2.5 py-0.5 text-[12px] font-semibold" style={{ color, background }}>
      <span aria-hidden="true" className="h-1.5 w-1.5 rounded-full" style={{ background: color }} />
      {children}
    </span>
  );
}
