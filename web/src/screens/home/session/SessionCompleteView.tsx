// The result of a session that ran to its end, shown until the user leaves it.
import { useEffect, useState } from "react";
import { listDevices } from "../../../account/devices";
import { Padlock, primaryButton, RED, secondaryButton } from "./parts";
import { ShareCardDialog } from "./ShareCardDialog";
import { formatFocusDuration } from "./viewState";

export const APPLAUSE_PICTURE = "/peep-applause.gif";

export interface SessionCompleteViewProps {
  minutes: number;
  name: string;
  blocked: number;
  streak: number;
  onHome: () => void;
}

export function SessionCompleteView({ minutes, name, blocked, streak, onHome }: SessionCompleteViewProps) {
  const [devices, setDevices] = useState(1);
  const [sharing, setSharing] = useState(false);

  useEffect(() => {
    let live = true;
    listDevices()
      .then((list) => {
        if (live) setDevices(Math.max(1, list.length));
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);

  const stats: Array<[string, string, boolean]> = [
    ["Blocked", String(blocked), false],
    ["Day streak", String(streak), true],
    ["Devices", String(devices), false],
  ];

  return (
    <section aria-label="Session complete" className="relative flex flex-col items-center gap-4 text-center">
      <button type="button" aria-label="Close" className="absolute right-0 top-0 px-2 text-xl opacity-70" onClick={onHome}>
        ×
      </button>
      <h2 className="flex items-center gap-2 text-xl font-semibold">
        <Padlock size={18} />
        Session complete
      </h2>
      <div className="relative flex items-center justify-center" style={{ width: 220, height: 180 }}>
        <svg aria-hidden="true" width="220" height="180" viewBox="0 0 220 180" className="absolute inset-0">
          <path d="M20 150 A90 90 0 0 1 200 150" fill="none" stroke={RED} strokeWidth="3" strokeDasharray="2 8" strokeLinecap="round" />
          {[
            [30, 70],
            [110, 18],
            [190, 70],
          ].map(([x, y]) => (
            <path key={`${x}`} d={`M${x - 6} ${y}h12M${x} ${y - 6}v12`} stroke={RED} strokeWidth="3" strokeLinecap="round" />
          ))}
        </svg>
        <img src={APPLAUSE_PICTURE} alt="" width={140} height={140} className="relative" />
      </div>
      <p className="text-5xl font-semibold" data-testid="complete-duration">
        {formatFocusDuration(minutes)}
      </p>
      <p className="text-sm opacity-70">{`focused on ${name}`}</p>
      <p className="text-sm">Nice. You stayed locked in the whole time.</p>
      <div className="flex gap-8">
        {stats.map(([label, value, lock]) => (
          <div key={label} className="flex flex-col items-center">
            <span className="flex items-center gap-1 text-lg font-bold" data-testid={`stat-${label}`}>
              {lock && <Padlock size={13} />}
              {value}
            </span>
            <span className="text-xs uppercase opacity-70">{label}</span>
          </div>
        ))}
      </div>
      <div className="flex gap-2">
        <button type="button" className={primaryButton} onClick={() => setSharing(true)}>
          Share your focus
        </button>
        <button type="button" className={secondaryButton} onClick={onHome}>
          Back to home
        </button>
      </div>
      {sharing && <ShareCardDialog minutes={minutes} blocked={blocked} streak={streak} devices={devices} onClose={() => setSharing(false)} />}
    </section>
  );
}
