// The "Tuto" pill beside a screen's title and the dialog that plays the screen's walkthrough from the
// product's web site. The first time a screen is shown with nothing blocking, it opens by itself.
import { useEffect, useState, useSyncExternalStore } from "react";
import { webUrl } from "../../bridge/settings";
import { useTranslate } from "../../dictionary";
import { tutorialShownKey } from "../../storage/keys";
import { tryRead, tryWrite } from "../../storage/safeStorage";
import { useHasBlockingOwners } from "../../workspace/focusEngine";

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

export function TutorialDialog({ open, id, onClose }: { open: boolean; id: string; onClose: () => void }) {
  const t = useTranslate();
  const size = useSyncExternalStore(subscribeResize, windowSize, () => "1440x900");
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, onClose]);
  if (!open) return null;
  const [w, h] = size.split("x").map(Number);
  return (
    <div
      data-testid="tutorial-backdrop"
      onClick={onClose}
      style={{ position: "fixed", inset: 0, zIndex: 60, background: "rgba(26,23,20,0.45)", backdropFilter: "blur(6px)", display: "flex", alignItems: "center", justifyContent: "center" }}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-label={t("tuto.title")}
        onClick={(e) => e.stopPropagation()}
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
          <iframe
            title={t("tuto.title")}
            src={tutorialUrl(id)}
            allow="autoplay; encrypted-media"
            style={{ position: "absolute", inset: 0, width: "100%", height: "100%", border: 0 }}
          />
        </div>
      </div>
    </div>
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
        aria-label={t("tuto.aria")}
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
