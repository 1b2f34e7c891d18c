// The "Tuto" pill beside a screen's title and the dialog that plays the screen's walkthrough from the
// product's web site. The first time a screen is shown with nothing blocking, it opens by itself.
import { useEffect, useState, useSyncExternalStore } from "react";
import { webUrl } from "../../bridge/settings";
import { useTranslate, type DictionaryKey } from "../../dictionary";
import { tutorialShownKey } from "../../storage/keys";
import { tryRead, tryWrite } from "../../storage/safeStorage";
import { Modal } from "../modal";
import { useHasBlockingOwners } from "../../blocking/focusEngine";

export const TUTORIAL_AUTO_OPEN_MS = 450;

export function tutorialUrl(id: string): string {
  return webUrl(`/tuto.html?p=desktop-${encodeURIComponent(id)}`);
}

// The largest of 320 px and the smallest of 920 px, 92 % of the window and the 16:9 width of the
// window's height less 190 px.
export function tutorialWidth(windowWidth: number, windowHeight: number): number {
  return Math.max(320, Math.min(920, windowWidth * 0.92, ((windowHeight - 190) * 16) / 9));
}

// An unreadable flag counts as seen.
function tutorialSeen(id: string): boolean {
  const read = tryRead(tutorialShownKey(id));
  return !read.ok || read.value === "1";
}

function subscribeResize(notify: () => void): () => void {
  window.addEventListener("resize", notify);
  return () => window.removeEventListener("resize", notify);
}
const windowSize = () => `${window.innerWidth}x${window.innerHeight}`;

// How long the web site may take to answer before the frame says it cannot be reached.
export const TUTORIAL_PROBE_MS = 6_000;

// Whether the tutorial page's site answers at all. A frame whose page cannot load stays blank (the
// page cannot look into another site's frame), so the site is asked beside it: an answer of any
// kind counts, a failed connection or no answer in time does not.
export const tutorialReach = {
  probe(url: string, timeoutMs: number = TUTORIAL_PROBE_MS): Promise<boolean> {
    if (typeof fetch !== "function") return Promise.resolve(false);
    const controller = typeof AbortController === "function" ? new AbortController() : null;
    const timer = setTimeout(() => controller?.abort(), timeoutMs);
    return fetch(url, { mode: "no-cors", cache: "no-store", signal: controller?.signal })
      .then(() => true)
      .catch(() => false)
      .finally(() => clearTimeout(timer));
  },
};

// The short version of each screen's tutorial, shipped with the page for when the site cannot be
// reached.
const LOCAL_STEPS: Readonly<Record<string, readonly DictionaryKey[]>> = {
  home: ["tuto.local.home.1", "tuto.local.home.2", "tuto.local.home.3"],
  schedules: ["tuto.local.schedules.1", "tuto.local.schedules.2", "tuto.local.schedules.3"],
};

function TutorialFallback({ id, reach }: { id: string; reach: "checking" | "ok" | "failed" }) {
  const t = useTranslate();
  if (reach !== "failed") {
    // Behind the frame: shows through for as long as the frame paints nothing.
    return <p style={{ margin: 0, fontSize: 14, opacity: 0.65 }}>{t("tuto.loading")}</p>;
  }
  return (
    <div style={{ maxWidth: 560, textAlign: "left" }}>
      <p style={{ margin: "0 0 10px", fontSize: 14.5, fontWeight: 600 }}>{t("tuto.unreachable")}</p>
      <ol style={{ margin: 0, paddingLeft: 20, fontSize: 14, lineHeight: 1.5, listStyle: "decimal" }}>
        {(LOCAL_STEPS[id] ?? []).map((key) => (
          <li key={key}>{t(key)}</li>
        ))}
      </ol>
    </div>
  );
}

export function TutorialDialog({ open, id, onClose }: { open: boolean; id: string; onClose: () => void }) {
  const t = useTranslate();
  const size = useSyncExternalStore(subscribeResize, windowSize, () => "1440x900");
  const [reach, setReach] = useState<"checking" | "ok" | "failed">("checking");
  useEffect(() => {
    if (!open) return;
    let live = true;
    setReach("checking");
    void tutorialReach.probe(tutorialUrl(id)).then((ok) => {
      if (live) setReach(ok ? "ok" : "failed");
    });
    return () => {
      live = false;
    };
  }, [open, id]);
  if (!open) return null;
  const [w, h] = size.split("x").map(Number);
  return (
    <Modal
      onEscape={onClose}
      onBackdrop={onClose}
      testId="tutorial-backdrop"
      style={{ zIndex: 60, background: "rgba(26,23,20,0.45)", backdropFilter: "blur(6px)" }}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-label={t("tuto.title")}
        style={{ width: tutorialWidth(w, h), background: "#fff", borderRadius: 18, padding: 18, boxShadow: "0 20px 60px rgba(0,0,0,0.25)" }}
      >
        <div style={{ display: "flex", alignItems: "flex-start", justifyContent: "space-between", gap: 12, marginBottom: 12 }}>
          <div>
            <h2 style={{ margin: 0, fontSize: 18, fontWeight: 700 }}>{t("tuto.title")}</h2>
            <p style={{ margin: "2px 0 0", fontSize: 13.5, opacity: 0.7 }}>{t("tuto.sub")}</p>
          </div>
          <button type="button" onClick={onClose} className="rounded-full border px-3 py-1 text-sm">
            {t("tuto.close")}
          </button>
        </div>
        <div style={{ position: "relative", width: "100%", aspectRatio: "16 / 9", borderRadius: 12, overflow: "hidden", background: "#f3eee6" }}>
          <div data-testid="tutorial-fallback" style={{ position: "absolute", inset: 0, display: "flex", alignItems: "center", justifyContent: "center", padding: 24 }}>
            <TutorialFallback id={id} reach={reach} />
          </div>
          {reach !== "failed" && (
            <iframe
              title={t("tuto.title")}
              src={tutorialUrl(id)}
              allow="autoplay; encrypted-media"
              sandbox="allow-scripts allow-same-origin"
              style={{ position: "absolute", inset: 0, width: "100%", height: "100%", border: 0 }}
            />
          )}
        </div>
      </div>
    </Modal>
  );
}

export function TutorialButton({ id }: { id: string }) {
  const t = useTranslate();
  const busy = useHasBlockingOwners();
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (busy || tutorialSeen(id)) return;
    // An owner appearing before it fires cancels it (this effect is cleaned up).
    const timer = setTimeout(() => {
      tryWrite(tutorialShownKey(id), "1");
      setOpen(true);
    }, TUTORIAL_AUTO_OPEN_MS);
    return () => clearTimeout(timer);
  }, [busy, id]);
  if (busy) return null;
  return (
    <>
      <button
        type="button"
        // The name starts with the pill's visible word.
        aria-label={`${t("tuto.button")}, ${t("tuto.aria")}`}
        title={t("tuto.aria")}
        onClick={() => setOpen(true)}
        className="inline-flex items-center gap-1.5 rounded-full border border-black/10 bg-white px-3 py-1 text-[13px] font-semibold"
      >
        <svg width="11" height="11" viewBox="0 0 12 12" aria-hidden="true">
          <path d="M3 1.8v8.4L10 6z" fill="currentColor" />
        </svg>
        {t("tuto.button")}
      </button>
      <TutorialDialog open={open} id={id} onClose={() => setOpen(false)} />
    </>
  );
}
