// The dialog that creates or changes one block list in three steps (Name, Apps, Websites). It never
// writes the store: it hands the finished record to its caller, which adds or replaces it.
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { listBlockableApps } from "../../bridge/commands";
import type { Blocklist } from "../../model/records";
import { useBlocklists } from "../../stores/blocklists";
import {
  EXAMPLE_DOMAIN,
  POPULAR_SITES,
  SITE_CATEGORIES,
  SiteIcon,
  categoryChosen,
  chipColorFor,
  isIconData,
  pickListColor,
  toggleCategory,
  toggleSite,
  type AppEntry,
} from "../../targets";
import {
  CATALOG_LOGOS,
  STEP_COUNT,
  addTypedDomain,
  buildRecord,
  canGoForward,
  chosenApps,
  chosenTotal,
  enterMovesOn,
  filterApps,
  listingFromScan,
  type AppListing,
  type BlocklistRecord,
} from "./editorModel";
import { Modal } from "../modal";

export type { BlocklistRecord } from "./editorModel";

export interface BlocklistEditorProps {
  open: boolean;
  onClose: () => void;
  onCreate?: (record: BlocklistRecord) => void;
  onSave?: (record: BlocklistRecord) => void;
  // The list being edited; none for a new one.
  initial?: Blocklist | null;
  zIndex?: number;
}

const STEP_NAMES = ["Name", "Apps", "Websites"] as const;
const SHIMMER_TILES = 15;
const INK = "#1a1714";
const ACCENT = "#e07a4f";
const ERROR = "#c8483c";

// Every opening, and every new list handed in while open, starts a fresh editor: its state lives in
// a body keyed by that opening, so nothing is carried from one to the next.
export function BlocklistEditor(props: BlocklistEditorProps) {
  const { open, initial } = props;
  const [opening, setOpening] = useState({ n: 0, open, initial });
  if (opening.open !== open || opening.initial !== initial) {
    setOpening({ n: open ? opening.n + 1 : opening.n, open, initial });
  }
  if (!open) return null;
  const host = (typeof document !== "undefined" && document.querySelector(".app-root")) || document.body;
  return createPortal(<EditorBody key={opening.n} {...props} />, host);
}

function EditorBody({ onClose, onCreate, onSave, initial, zIndex = 80 }: BlocklistEditorProps) {
  const editing = !!initial;
  const [step, setStep] = useState(0);
  const [name, setName] = useState(initial?.name ?? "");
  const [color] = useState(() => initial?.color || pickListColor(useBlocklists.getState().lists.map((l) => l.color)));
  const [selected, setSelected] = useState<ReadonlySet<string>>(
    () => new Set(Array.isArray(initial?.appKeys) ? initial.appKeys : []),
  );
  const [domains, setDomains] = useState<string[]>(() => (Array.isArray(initial?.domains) ? [...initial.domains] : []));
  const [domainText, setDomainText] = useState("");
  const [domainError, setDomainError] = useState("");
  const [search, setSearch] = useState("");
  const [listing, setListing] = useState<AppListing | null>(null);
  const scanning = listing === null;
  const nameRef = useRef<HTMLInputElement>(null);
  const finished = useRef(false);

  useEffect(() => {
    // An answer after this opening ended (closed, reopened, another list handed in) is ignored.
    let current = true;
    listBlockableApps().then(
      (apps) => current && setListing(listingFromScan(apps)),
      () => current && setListing(listingFromScan([])),
    );
    return () => {
      current = false;
    };
  }, []);

  // Each step opens with the keyboard on its first control (the name, the app search, the domain
  // field), not on the button that moved on, which the next step may not even show.
  const stepBox = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (step === 0) nameRef.current?.focus();
    else stepBox.current?.querySelector<HTMLElement>("input, button, [tabindex]:not([tabindex='-1'])")?.focus();
  }, [step]);

  // Until the scan answers, the list shown is empty and no stored application can be told gone.
  const shownListing: AppListing = listing ?? { entries: [], scanned: false };
  const draft = { name, color, selected, domains };
  const chosen = chosenTotal(draft, shownListing, initial);
  const forwardPossible = canGoForward(step, name, chosen);

  const forward = () => {
    if (!canGoForward(step, name, chosen) || finished.current) return;
    if (step < STEP_COUNT - 1) {
      setStep(step + 1);
      return;
    }
    finished.current = true;
    const record = buildRecord(draft, shownListing, initial);
    if (initial && onSave) onSave(record);
    else onCreate?.(record);
    onClose();
  };

  const onKeyDown = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    if (e.key !== "Enter") return;
    const target = e.target as HTMLElement;
    if (
      !enterMovesOn({
        handled: e.defaultPrevented,
        composing: e.nativeEvent.isComposing,
        tag: target.tagName ?? "",
        role: target.getAttribute?.("role"),
      })
    )
      return;
    e.preventDefault();
    forward();
  };

  const addDomain = () => {
    const result = addTypedDomain(domains, domainText);
    if (!result.ok) {
      setDomainError(result.error);
      return;
    }
    setDomains(result.domains);
    setDomainText("");
    setDomainError("");
  };

  const toggleApp = (key: string) => {
    const next = new Set(selected);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    setSelected(next);
  };

  return (
    <Modal onEscape={onClose} onBackdrop={onClose} className="bg-black/35 p-4 backdrop-blur-sm" style={{ zIndex }} testId="blocklist-editor-backdrop">
      <div
        role="dialog"
        aria-modal="true"
        aria-label={editing ? "Edit blocklist" : "New blocklist"}
        tabIndex={-1}
        className="kl-pop relative flex flex-col overflow-hidden rounded-3xl bg-[var(--color-paper)] shadow-2xl outline-none"
        style={{ width: 900, maxWidth: "100%", height: 624, maxHeight: "100%" }}
        onKeyDown={onKeyDown}
      >
        <button
          type="button"
          aria-label="Close"
          title="Close"
          className="abl-close absolute top-4 right-4 flex h-8 w-8 items-center justify-center rounded-full text-lg"
          onClick={onClose}
        >
          <span aria-hidden="true">✕</span>
        </button>
        <StepHeader step={step} />
        <div className="kl-scroll min-h-0 flex-1 overflow-y-auto px-8 pt-2 pb-4">
          <div key={step} ref={stepBox} className="abl-step h-full">
            {step === 0 && <NameStep nameRef={nameRef} name={name} onName={setName} />}
            {step === 1 && (
              <AppsStep
                listing={listing}
                scanning={scanning}
                selected={selected}
                search={search}
                onSearch={setSearch}
                onToggle={toggleApp}
              />
            )}
            {step === 2 && (
              <WebsitesStep
                domains={domains}
                domainText={domainText}
                domainError={domainError}
                onDomainText={(text) => {
                  setDomainText(text);
                  setDomainError("");
                }}
                onAdd={addDomain}
                onRemove={(d) => setDomains(domains.filter((x) => x !== d))}
                onToggleSite={(d) => setDomains(toggleSite(domains, d))}
                onToggleCategory={(i) => setDomains(toggleCategory(domains, SITE_CATEGORIES[i]))}
              />
            )}
          </div>
        </div>
        {step === STEP_COUNT - 1 && chosen === 0 && (
          <p className="px-8 pb-2 text-sm" style={{ color: "#8a6b3f" }}>
            Pick at least one app or site — a blocklist that blocks nothing can’t start a focus.
          </p>
        )}
        <footer className="flex items-center gap-4 border-t border-black/5 px-8 py-4">
          <button
            type="button"
            className="abl-back rounded-full px-5 py-2 text-sm font-semibold disabled:opacity-40"
            disabled={step === 0}
            onClick={() => setStep(Math.max(0, step - 1))}
          >
            Back
          </button>
          <span className="flex-1 text-center text-sm opacity-70">
            Step {step + 1} of {STEP_COUNT}
          </span>
          <button
            type="button"
            className="abl-next rounded-full px-6 py-2 text-sm font-semibold text-white disabled:opacity-40"
            style={{ background: INK }}
            disabled={!forwardPossible}
            onClick={forward}
          >
            {step < STEP_COUNT - 1 ? "Continue" : editing ? "Save changes" : "Create blocklist"}
          </button>
        </footer>
      </div>
    </Modal>
  );
}

function StepHeader({ step }: { step: number }) {
  return (
    <header className="px-8 pt-6 pb-3">
      <ol className="flex items-center gap-6 pr-10">
        {STEP_NAMES.map((label, i) => {
          const passed = i < step;
          const current = i === step;
          return (
            <li key={label} className="flex items-center gap-2" aria-current={current ? "step" : undefined}>
              <span
                className="flex h-7 w-7 items-center justify-center rounded-full text-xs font-bold"
                style={{
                  background: passed || current ? INK : "rgba(0,0,0,0.06)",
                  color: passed || current ? "#fff" : "rgba(0,0,0,0.45)",
                }}
                aria-hidden="true"
              >
                {passed ? "✓" : i + 1}
              </span>
              <span className={`text-sm ${current ? "font-semibold" : "opacity-70"}`}>{label}</span>
            </li>
          );
        })}
      </ol>
      <div className="mt-4 h-1 overflow-hidden rounded-full bg-black/5">
        <div
          data-testid="blocklist-editor-progress"
          className="h-full rounded-full transition-[width] duration-300"
          style={{ width: `${(step / (STEP_COUNT - 1)) * 100}%`, background: ACCENT }}
        />
      </div>
    </header>
  );
}

function NameStep({
  nameRef,
  name,
  onName,
}: {
  nameRef: RefObject<HTMLInputElement | null>;
  name: string;
  onName: (v: string) => void;
}) {
  return (
    <section className="mx-auto flex max-w-[520px] flex-col pt-16">
      <h2 className="text-2xl font-bold">Name your blocklist</h2>
      <p className="mt-1 text-sm opacity-70">Give it a name you'll recognise mid-session.</p>
      <input
        ref={nameRef}
        className="abl-input mt-6 rounded-2xl border border-black/10 bg-white px-4 py-3 text-lg"
        placeholder="e.g. Deep Work, Study Mode…"
        aria-label="Blocklist name"
        value={name}
        onChange={(e) => onName(e.target.value)}
      />
      <p className="mt-2 text-xs opacity-70">Press Enter to continue.</p>
    </section>
  );
}

function AppsStep({
  listing,
  scanning,
  selected,
  search,
  onSearch,
  onToggle,
}: {
  listing: AppListing | null;
  scanning: boolean;
  selected: ReadonlySet<string>;
  search: string;
  onSearch: (v: string) => void;
  onToggle: (key: string) => void;
}) {
  const entries = listing?.entries ?? [];
  const shown = filterApps(entries, search);
  const chosenCount = chosenApps(entries, selected).length;
  let body: ReactNode;
  if (scanning) {
    body = (
      <div className="grid grid-cols-5 gap-3" aria-hidden="true">
        {Array.from({ length: SHIMMER_TILES }, (_, i) => (
          <div key={i} className="abl-shimmer h-[104px] rounded-2xl" data-testid="app-shimmer" />
        ))}
      </div>
    );
  } else if (shown.length === 0) {
    body = <p className="py-10 text-center text-sm opacity-70">No apps match “{search.trim()}”.</p>;
  } else {
    body = (
      <div className="grid grid-cols-5 gap-3">
        {shown.map((app) => (
          <AppTile
            key={app.key}
            app={app}
            logo={listing?.scanned ? null : (CATALOG_LOGOS[app.key] ?? null)}
            chosen={selected.has(app.key)}
            onToggle={() => onToggle(app.key)}
          />
        ))}
      </div>
    );
  }
  return (
    <section className="flex flex-col gap-4">
      <div className="flex items-end justify-between gap-4">
        <div>
          <h2 className="text-2xl font-bold">Pick apps to block</h2>
          <p className="mt-1 text-sm opacity-70">{scanning ? "Scanning your apps…" : `${entries.length} ${entries.length === 1 ? "app" : "apps"} on this Mac`}</p>
        </div>
        <span className="text-sm font-semibold">{chosenCount} chosen</span>
      </div>
      <div className="relative">
        <input
          className="abl-input w-full rounded-2xl border border-black/10 bg-white px-4 py-2.5 pr-10 text-sm"
          placeholder="Search apps"
          aria-label="Search apps"
          value={search}
          onChange={(e) => onSearch(e.target.value)}
        />
        {search !== "" && (
          <button
            type="button"
            aria-label="Clear search"
            title="Clear search"
            className="absolute top-1/2 right-3 -translate-y-1/2 rounded-full px-1 text-sm opacity-70"
            onClick={() => onSearch("")}
          >
            <span aria-hidden="true">✕</span>
          </button>
        )}
      </div>
      {body}
    </section>
  );
}

function AppTile({
  app,
  logo,
  chosen,
  onToggle,
}: {
  app: AppEntry;
  logo: string | null;
  chosen: boolean;
  onToggle: () => void;
}) {
  const picture = isIconData(app.icon) ? app.icon : logo;
  const colors = chipColorFor(app.name);
  return (
    <button
      type="button"
      aria-pressed={chosen}
      title={app.name}
      className="abl-tile relative flex h-[104px] min-w-0 flex-col items-center justify-center gap-2 rounded-2xl border bg-white px-2"
      style={{ borderColor: chosen ? INK : "rgba(0,0,0,0.08)" }}
      onClick={onToggle}
    >
      {picture ? (
        <img src={picture} alt="" draggable={false} className="h-10 w-10 rounded-xl object-contain" />
      ) : (
        <span
          aria-hidden="true"
          className="flex h-10 w-10 items-center justify-center rounded-full text-base font-bold"
          style={{ background: colors.bg, color: colors.fg }}
        >
          {(Array.from(app.name.trim())[0] ?? "?").toUpperCase()}
        </span>
      )}
      <span className="block w-full truncate text-center text-xs font-medium">{app.name}</span>
      {chosen && (
        <span
          aria-hidden="true"
          className="absolute top-2 right-2 flex h-5 w-5 items-center justify-center rounded-full text-[11px] text-white"
          style={{ background: INK }}
        >
          ✓
        </span>
      )}
    </button>
  );
}

function WebsitesStep({
  domains,
  domainText,
  domainError,
  onDomainText,
  onAdd,
  onRemove,
  onToggleSite,
  onToggleCategory,
}: {
  domains: readonly string[];
  domainText: string;
  domainError: string;
  onDomainText: (v: string) => void;
  onAdd: () => void;
  onRemove: (d: string) => void;
  onToggleSite: (d: string) => void;
  onToggleCategory: (index: number) => void;
}) {
  return (
    <section className="flex h-full min-h-0 gap-6">
      <div className="flex min-h-0 min-w-0 flex-1 flex-col">
        <h2 className="text-2xl font-bold">Add websites</h2>
        <p className="mt-1 text-sm opacity-70">Pick from common sites, block a whole category, or add any URL.</p>
        <div className="mt-4 flex gap-2">
          <input
            className="abl-input min-w-0 flex-1 rounded-2xl border bg-white px-4 py-2.5 text-sm"
            style={{ borderColor: domainError ? ERROR : "rgba(0,0,0,0.1)" }}
            placeholder={EXAMPLE_DOMAIN}
            aria-label="Add website by domain"
            aria-invalid={domainError !== "" || undefined}
            value={domainText}
            onChange={(e) => onDomainText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key !== "Enter" || e.nativeEvent.isComposing || domainText.trim() === "") return;
              e.preventDefault();
              onAdd();
            }}
          />
          <button
            type="button"
            className="abl-add rounded-2xl px-5 text-sm font-semibold text-white"
            style={{ background: INK }}
            onClick={onAdd}
          >
            Add
          </button>
        </div>
        {domainError && (
          <p role="alert" className="mt-2 text-xs" style={{ color: ERROR }}>
            {domainError}
          </p>
        )}
        {domains.length === 0 ? (
          <p className="mt-6 text-sm opacity-70">No sites added yet. Type a URL above, or tap one from the list on the right.</p>
        ) : (
          <ul className="kl-scroll mt-4 flex min-h-0 flex-col gap-2 overflow-y-auto" aria-label="Blocked websites">
            {domains.map((d) => (
              <li key={d} className="flex shrink-0 items-center gap-3 rounded-2xl bg-white px-3 py-2">
                <span aria-hidden="true" className="h-7 w-7 shrink-0 overflow-hidden rounded-lg">
                  <SiteIcon domain={d} size={28} />
                </span>
                <span className="min-w-0 flex-1 truncate text-sm">{d}</span>
                <button
                  type="button"
                  className="abl-remove rounded-full px-3 py-1 text-xs font-semibold"
                  title="Remove"
                  onClick={() => onRemove(d)}
                >
                  Remove
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
      <aside className="kl-scroll h-full w-[340px] shrink-0 overflow-y-auto rounded-2xl bg-white/70 p-4">
        <h3 className="text-sm font-semibold">Common sites</h3>
        <div className="mt-2 grid grid-cols-2 gap-1.5">
          {POPULAR_SITES.map((site) => {
            const on = domains.includes(site.domain);
            return (
              <button
                key={site.domain}
                type="button"
                aria-pressed={on}
                className="abl-common flex items-center gap-2 rounded-xl px-2 py-1.5 text-left text-sm"
                onClick={() => onToggleSite(site.domain)}
              >
                <span aria-hidden="true" className="h-5 w-5 shrink-0 overflow-hidden rounded-md">
                  <SiteIcon domain={site.domain} size={20} />
                </span>
                <span className="min-w-0 flex-1 truncate">{site.name}</span>
                <span aria-hidden="true" className="text-xs" style={{ color: on ? ACCENT : "rgba(0,0,0,0.4)" }}>
                  {on ? "✓" : "+"}
                </span>
              </button>
            );
          })}
        </div>
        <h3 className="mt-4 text-sm font-semibold">Block a whole category</h3>
        <div className="mt-2 flex flex-wrap gap-2">
          {SITE_CATEGORIES.map((cat, i) => {
            const on = categoryChosen(domains, cat);
            return (
              <button
                key={cat.name}
                type="button"
                aria-pressed={on}
                className="abl-cat flex items-center gap-1.5 rounded-full border px-3 py-1 text-xs font-semibold"
                style={on ? { background: INK, borderColor: INK, color: "#fff" } : { borderColor: "rgba(0,0,0,0.12)" }}
                onClick={() => onToggleCategory(i)}
              >
                {cat.name}
                <span className="opacity-70">{cat.domains.length}</span>
              </button>
            );
          })}
        </div>
      </aside>
    </section>
  );
}
