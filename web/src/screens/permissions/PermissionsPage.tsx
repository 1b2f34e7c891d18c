// Permissions: the background helper's state and each supported browser's Automation permission,
// with the repair for each. macOS tells us nothing when the user flips a switch in System Settings,
// so the screen re-reads every few seconds and whenever the window comes back. Fixed English texts.
import { useEffect, useRef, useState, type ReactNode } from "react";
import {
  installHelper,
  openAutomationSettings,
  openLoginItemsSettings,
  readAutomation,
  readBlockingStatus,
  readHelperStatus,
  requestAutomation,
} from "../../bridge/commands";
import type { BrowserPermission, HelperStatus } from "../../bridge/types";
import { oneAtATime } from "../../model/wait";

export const PERMISSIONS_REFRESH_MS = 4_000;

// Dark enough for 4.5:1 on the pale green of the "Running" chip.
const GREEN = "#25683f";
const RED = "#c8402f";
const INK = "#1a1714";

export type HelperCardState = "on" | "approval" | "broken";

// Unlike onboarding, a pending approval wins over a running helper here: until it is given, the
// helper dies with the app, which is what this card must say.
export function helperCardState(status: HelperStatus): HelperCardState {
  if (status.approval === "requires-approval") return "approval";
  return status.running ? "on" : "broken";
}

const HELPER_TEXT: Record<Exclude<HelperCardState, "broken">, string> = {
  on: "The blocking engine is installed and runs in the background — blocking survives quitting the app.",
  approval: "macOS is waiting for your approval under Login Items. Until then, blocking stops when the app closes.",
};
const HELPER_BROKEN_TEXT = "The blocking engine is not running — sessions will not block anything until it is fixed.";

type KnownStatus = "granted" | "denied" | "undetermined" | "not-running";

function knownStatus(status: string): KnownStatus | null {
  return status === "granted" || status === "denied" || status === "undetermined" || status === "not-running" ? status : null;
}

function browserLine(status: KnownStatus | null, name: string): string | null {
  switch (status) {
    case "granted":
      return `Kelvane can block individual sites in ${name}.`;
    case "denied":
      return `You said no, so ${name} gets closed entirely during a focus. Turn it back on below.`;
    case "undetermined":
      return `You'll be asked the first time a focus needs to block a site in ${name}. Tap Allow.`;
    case "not-running":
      return `Open ${name} once so macOS can report its status.`;
    default:
      return null;
  }
}

export function PermissionsPage() {
  const [browsers, setBrowsers] = useState<BrowserPermission[] | null>(null);
  const [helper, setHelper] = useState<HelperStatus | null>(null);
  const [fixing, setFixing] = useState(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    // One refresh at a time (a slow read is not asked again while it runs); nothing lands after
    // the screen is gone.
    const refresh = oneAtATime(async () => {
      const list = await readAutomation();
      if (!mounted.current) return;
      setBrowsers(list);
      let platform: string | undefined;
      try {
        platform = (await readBlockingStatus())?.platform;
      } catch {
        return;
      }
      if (!mounted.current || !platform || platform === "web") return;
      const status = await readHelperStatus();
      if (mounted.current) setHelper(status);
    });
    refresh();
    const timer = setInterval(refresh, PERMISSIONS_REFRESH_MS);
    const onFocus = () => refresh();
    window.addEventListener("focus", onFocus);
    return () => {
      mounted.current = false;
      clearInterval(timer);
      window.removeEventListener("focus", onFocus);
    };
  }, []);

  const fixHelper = async () => {
    if (fixing) return;
    setFixing(true);
    const status = await installHelper();
    if (!mounted.current) return;
    setFixing(false);
    setHelper(status);
  };

  const anyDenied = browsers?.some((b) => b.status === "denied") ?? false;

  return (
    <div className="flex-1 rounded-tl-3xl bg-white" data-screen="permissions">
      <div className="mx-auto w-full max-w-[760px] space-y-6 px-8 py-10">
        <header className="space-y-2">
          <h1 className="text-3xl font-bold tracking-tight">Browser permissions</h1>
          <p className="opacity-70">To block websites, Kelvane needs your OK to control your browsers. Grant it once per browser.</p>
        </header>

        {helper && <HelperCard status={helper} fixing={fixing} onFix={() => void fixHelper()} />}

        <p className="rounded-2xl p-5 text-sm leading-relaxed" style={{ background: "#f6f2ea" }}>
          Blocking a website means quietly steering your browser away from it — which macOS only lets an app do with your permission.{" "}
          <strong>If you say no, Kelvane can't block a single site, so it closes the whole browser during a focus instead</strong> — the same way a
          blocked app is shut. Allowing it keeps your browser open and just blocks the sites you chose.
        </p>

        {anyDenied && (
          <div role="alert" className="flex items-center gap-4 rounded-2xl border p-5" style={{ background: "#fbeae6", borderColor: "#efb9ae" }}>
            <div className="flex-1">
              <p className="font-semibold" style={{ color: RED }}>
                A browser is blocked entirely
              </p>
              <p className="text-sm opacity-80">Turn the permission back on so it can stay open and only block the sites you focus against.</p>
            </div>
            <ActionButton tone="red" onClick={() => void openAutomationSettings()}>
              Fix it
            </ActionButton>
          </div>
        )}

        <BrowserList browsers={browsers} />

        <section aria-labelledby="permissions-howto" className="space-y-3">
          <h2 id="permissions-howto" className="text-lg font-semibold">
            How to turn it on
          </h2>
          <ol className="list-decimal space-y-1 pl-6 text-sm">
            <li>
              Open <strong>System Settings → Privacy &amp; Security → Automation</strong>.
            </li>
            <li>
              Find <strong>Kelvane</strong> (or its helper) in the list.
            </li>
            <li>Switch on each browser underneath it.</li>
            <li>Come back here — the status updates on its own.</li>
          </ol>
          <ActionButton tone="dark" onClick={() => void openAutomationSettings()}>
            Open Privacy Settings
          </ActionButton>
        </section>
      </div>
    </div>
  );
}

function HelperCard({ status, fixing, onFix }: { status: HelperStatus; fixing: boolean; onFix: () => void }) {
  const [settingsNotice, setSettingsNotice] = useState<string | null>(null);
  const state = helperCardState(status);
  const text = state === "broken" ? status.lastError || HELPER_BROKEN_TEXT : HELPER_TEXT[state];
  return (
    <section
      aria-labelledby="permissions-helper"
      data-state={state}
      className="flex items-center gap-4 rounded-2xl border p-5"
      style={{ borderColor: state === "broken" ? RED : "#e7dfd2" }}
    >
      <div className="flex-1">
        <h2 id="permissions-helper" className="font-semibold">
          Background blocking
        </h2>
        <p className="text-sm opacity-75">{text}</p>
        {state === "approval" && settingsNotice && (
          <p role="status" className="mt-1 text-sm font-medium">
            {settingsNotice}
          </p>
        )}
      </div>
      {state === "on" && <Pill>Running</Pill>}
      {state === "approval" && (
        <ActionButton tone="dark" onClick={() => void openLoginItemsSettings().then(setSettingsNotice)}>
          Open Settings
        </ActionButton>
      )}
      {state === "broken" && (
        <ActionButton tone="red" onClick={onFix} busy={fixing}>
          Fix
        </ActionButton>
      )}
    </section>
  );
}

function BrowserList({ browsers }: { browsers: BrowserPermission[] | null }) {
  if (browsers === null) return <p className="text-sm opacity-70">Checking your browsers…</p>;
  if (browsers.length === 0) {
    return (
      <p className="rounded-2xl border border-dashed p-5 text-sm opacity-70" style={{ borderColor: "#cfc4b3" }}>
        No supported browser found. Kelvane can control Safari, Chrome, Arc, Edge, Brave and Opera.
      </p>
    );
  }
  return (
    <ul aria-label="Browsers" className="space-y-3">
      {browsers.map((b, i) => (
        <BrowserRow key={`${b.bundleId}:${i}`} browser={b} />
      ))}
    </ul>
  );
}

function BrowserRow({ browser }: { browser: BrowserPermission }) {
  const status = knownStatus(browser.status);
  const line = browserLine(status, browser.name);
  const globe = status === "granted" ? GREEN : status === "denied" ? RED : "#a69d8f";
  return (
    <li
      data-status={status ?? "unknown"}
      className="flex items-center gap-4 rounded-2xl border p-4"
      style={{ borderColor: status === "denied" ? RED : "#e7dfd2" }}
    >
      <GlobeGlyph color={globe} />
      <div className="min-w-0 flex-1">
        <p className="font-semibold">{browser.name}</p>
        {line && <p className="text-sm opacity-70">{line}</p>}
      </div>
      {status === "granted" ? (
        <Pill>Allowed</Pill>
      ) : status === "denied" ? (
        <ActionButton tone="red" onClick={() => void openAutomationSettings()} label={`Open Settings for ${browser.name}`}>
          Open Settings
        </ActionButton>
      ) : (
        <ActionButton tone="dark" onClick={() => void requestAutomation([browser.bundleId])} label={`Allow ${browser.name}`}>
          Allow
        </ActionButton>
      )}
    </li>
  );
}

function Pill({ children }: { children: ReactNode }) {
  return (
    <span className="shrink-0 rounded-full px-3 py-1 text-sm font-semibold" style={{ background: "#e3f1e8", color: GREEN }}>
      {children}
    </span>
  );
}

function ActionButton({
  tone,
  onClick,
  busy = false,
  label,
  children,
}: {
  tone: "red" | "dark";
  onClick: () => void;
  busy?: boolean;
  label?: string;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      aria-label={label}
      aria-busy={busy || undefined}
      disabled={busy}
      onClick={onClick}
      className="shrink-0 rounded-xl px-4 py-2 text-sm font-semibold text-white disabled:opacity-70"
      style={{ background: tone === "red" ? RED : INK, cursor: busy ? "progress" : "pointer" }}
    >
      {children}
    </button>
  );
}

function GlobeGlyph({ color }: { color: string }) {
  return (
    <svg width="28" height="28" viewBox="0 0 24 24" aria-hidden="true" style={{ flexShrink: 0 }}>
      <circle cx="12" cy="12" r="9.2" fill="none" stroke={color} strokeWidth="1.8" />
      <ellipse cx="12" cy="12" rx="4" ry="9.2" fill="none" stroke={color} strokeWidth="1.6" />
      <path d="M3 12h18M4.6 7.5h14.8M4.6 16.5h14.8" fill="none" stroke={color} strokeWidth="1.4" />
    </svg>
  );
}
