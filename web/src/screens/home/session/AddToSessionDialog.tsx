// Adds apps and sites to the running session only: its block list stays as it was. The session is
// read again when the user confirms, so a session that ended or changed meanwhile is never touched.
import { useEffect, useMemo, useRef, useState } from "react";
import { reconcileBlocking } from "../../../blocking/projection";
import { listBlockableApps } from "../../../bridge/commands";
import { targetsOf } from "../../../model/targets";
import { useFocusSession } from "../../../stores/focusSession";
import { appChip, chipColorFor, isIconData, normalizeDomain, siteChip } from "../../../targets/kit";
import { SiteIcon } from "../../../targets/SiteIcon";
import { ADD_MESSAGES, addSite, catalogOptions, coveredBy, offeredApps, scannedOptions, type AppOption } from "./addTargets";
import { SessionDialog, primaryButton, secondaryButton } from "./parts";

export interface AddToSessionDialogProps {
  open: boolean;
  onClose: () => void;
  onAdded: (count: number) => void;
}

function sessionTargets(config: Parameters<typeof targetsOf>[0]) {
  const t = targetsOf(config);
  return { apps: t.apps, domains: t.domains.map((d) => normalizeDomain(d)) };
}

export function AddToSessionDialog({ open, onClose, onAdded }: AddToSessionDialogProps) {
  const active = useFocusSession((s) => s.active);
  const [forSession, setForSession] = useState<string | null>(null);
  const [options, setOptions] = useState<AppOption[] | null>(null);
  const [search, setSearch] = useState("");
  const [selected, setSelected] = useState<string[]>([]);
  const [sites, setSites] = useState<string[]>([]);
  const [field, setField] = useState("");
  const [error, setError] = useState<string | null>(null);
  const scan = useRef(0);

  // Each opening starts afresh; an answer of an earlier opening is dropped.
  const sessionId = active?.id ?? null;
  useEffect(() => {
    if (!open || !sessionId) return;
    const mine = ++scan.current;
    setForSession(sessionId);
    setSearch("");
    setSelected([]);
    setSites([]);
    setField("");
    setError(null);
    setOptions(null);
    listBlockableApps()
      .then((apps) => (apps.length > 0 ? scannedOptions(apps) : catalogOptions()))
      .catch(() => catalogOptions())
      .then((next) => {
        if (scan.current === mine) setOptions(next);
      });
    return () => {
      scan.current++;
    };
  }, [open, sessionId]);

  const targets = useMemo(() => (active ? sessionTargets(active.config) : { apps: [], domains: [] }), [active]);
  const offered = useMemo(() => offeredApps(options ?? [], targets.apps), [options, targets]);
  if (!open || !active) return null;

  const query = search.trim().toLowerCase();
  const shown = query ? offered.filter((o) => o.name.toLowerCase().includes(query)) : offered;
  const chosen = offered.filter((o) => selected.includes(o.key));
  const newSites = sites.filter((d) => !coveredBy(d, targets.domains));
  const count = chosen.length + newSites.length;

  function submitSite() {
    if (field.trim() === "") return;
    const result = addSite(field, targets.domains, sites);
    if (!result.ok) {
      setError(result.error);
      return;
    }
    setError(null);
    setField("");
    setSites(result.listed);
  }

  function block() {
    const store = useFocusSession.getState();
    const now = store.active;
    if (!now || now.id !== forSession || now.endsAtMs <= Date.now()) return;
    const current = sessionTargets(now.config);
    const apps = offeredApps(options ?? [], current.apps).filter((o) => selected.includes(o.key));
    const domains = sites.filter((d) => !coveredBy(d, current.domains));
    const before = now.config;
    store.addBlocked({
      apps: apps.map((o) => ({ bundleId: o.bundleId!, chip: appChip(o) })),
      sites: domains.map((domain) => ({ domain, chip: siteChip(domain) })),
    });
    const after = useFocusSession.getState();
    if (after.active?.config === before) {
      setError(after.error ?? ADD_MESSAGES.notSaved);
      return;
    }
    reconcileBlocking();
    onAdded(apps.length + domains.length);
    onClose();
  }

  const emptyText = query
    ? `No unblocked apps match “${search.trim()}”.`
    : (options ?? []).some((o) => o.bundleId)
      ? "All available apps are already blocked in this session."
      : "No apps found on this Mac.";

  return (
    <SessionDialog label="Add to this session" onBackdrop={onClose} onEscape={onClose}>
      <div>
        <h2 className="text-lg font-semibold">Add to this session</h2>
        <p className="text-sm opacity-70">Blocked right away, until this session ends. Your blocklist isn’t changed.</p>
      </div>

      {/* The site field and the apps scroll between the heading and the buttons, which stay in view
          however many apps the Mac has. */}
      <div className="kl-scroll -mx-1 flex min-h-0 flex-1 flex-col gap-4 overflow-x-hidden overflow-y-auto px-1 pb-1">
        <div className="flex flex-col gap-2">
          <label className="text-sm font-semibold" htmlFor="add-site">
            Add website
          </label>
          <div className="flex gap-2">
            <input
              id="add-site"
              className="min-w-0 flex-1 rounded-xl border border-black/10 bg-white px-3 py-2 text-sm"
              placeholder="example.com"
              value={field}
              onChange={(e) => setField(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  submitSite();
                }
              }}
            />
            <button type="button" className={secondaryButton} disabled={field.trim() === ""} onClick={submitSite}>
              Add
            </button>
          </div>
          {error ? (
            <p role="alert" className="text-xs text-[#A42B1B]">
              {error}
            </p>
          ) : (
            <p className="text-xs opacity-70">Blocks the site in Safari and Chrome while this session runs.</p>
          )}
          {sites.length > 0 && (
            <ul aria-label="Websites to add" className="flex flex-col gap-1">
              {sites.map((d) => (
                <li key={d} className="flex items-center gap-2 text-sm">
                  <span className="inline-block overflow-hidden rounded-md" style={{ width: 22, height: 22 }}>
                    <SiteIcon domain={d} size={22} />
                  </span>
                  <span className="min-w-0 flex-1 break-all">{d}</span>
                  <button type="button" aria-label={`Remove ${d}`} className="px-2 opacity-70" onClick={() => setSites(sites.filter((x) => x !== d))}>
                    ×
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>

        <div className="flex flex-col gap-2">
          <span className="text-sm font-semibold">Pick apps to block</span>
          <input
            aria-label="Search apps"
            className="rounded-xl border border-black/10 bg-white px-3 py-2 text-sm"
            placeholder={options === null ? "Scanning your apps…" : "Search apps"}
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          {options !== null &&
            (shown.length === 0 ? (
              <p className="text-sm opacity-70">{emptyText}</p>
            ) : (
              <div className="grid grid-cols-4 gap-2">
                {shown.map((o) => {
                  const on = selected.includes(o.key);
                  const colors = chipColorFor(o.name);
                  return (
                    <button
                      key={o.key}
                      type="button"
                      aria-pressed={on}
                      className={`flex min-w-0 flex-col items-center gap-1 rounded-2xl p-2 text-xs ${on ? "bg-neutral-900 text-white" : "bg-white"}`}
                      onClick={() => setSelected(on ? selected.filter((k) => k !== o.key) : [...selected, o.key])}
                    >
                      {isIconData(o.icon) ? (
                        <img src={o.icon} alt="" width={40} height={40} className="rounded-lg" />
                      ) : (
                        <span
                          aria-hidden="true"
                          className="flex items-center justify-center rounded-lg text-base font-semibold"
                          style={{ width: 40, height: 40, background: colors.bg, color: colors.fg }}
                        >
                          {Array.from(o.name.trim())[0]?.toUpperCase() ?? "?"}
                        </span>
                      )}
                      <span className="max-w-full truncate">{o.name}</span>
                    </button>
                  );
                })}
              </div>
            ))}
        </div>
      </div>

      <div className="flex shrink-0 items-center justify-between gap-2">
        <span className="text-sm opacity-70">{count === 0 ? "Nothing selected yet" : `${count} ${count === 1 ? "thing" : "things"} to block`}</span>
        <div className="flex gap-2">
          <button type="button" className={secondaryButton} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className={primaryButton} disabled={count === 0} onClick={block}>
            {`Block ${count}`}
          </button>
        </div>
      </div>
    </SessionDialog>
  );
}
