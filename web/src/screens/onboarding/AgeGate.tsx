// Where onboarding ends for someone under the service's minimum age. The account made a moment ago
// is deleted before anything else is offered, so that "nothing you entered has been kept" holds: a
// later sign-in with that address is refused as unknown. A deletion that fails says so and can be
// tried again; the refusal is kept by the onboarding store, so a restart comes back here.
import { useEffect, useRef, useState } from "react";
import { useAuth } from "../../account/auth";
import { errorText, inNativeShell, invokeCommand, isNetworkError } from "../../bridge/native";
import { fill, useTranslate } from "../../dictionary";
import { useOnboarding } from "../../stores/onboarding";
import { DragStrip, HelpButton } from "../../ui/entry/frame";
import { ENTRY_BACKGROUND, ENTRY_FONT_STACK, InlineError, ONBOARDING_PALETTE, PrimaryButton } from "../../ui/entry/kit";

// One deletion at a time for the page, however often the gate mounts (strict mode, the root gate
// taking over from the flow when the deletion signs the session out).
let deleting: Promise<void> | null = null;

export function deleteRefusedAccount(): Promise<void> {
  if (useOnboarding.getState().refusalDeleted) return Promise.resolve();
  deleting ??= (async () => {
    try {
      // Outside the program there is no account to delete.
      if (inNativeShell) await invokeCommand("account_delete");
      useOnboarding.getState().markRefusalDeleted();
    } finally {
      deleting = null;
    }
  })();
  return deleting;
}

type Phase = { kind: "deleting" } | { kind: "deleted" } | { kind: "failed"; error: string };

export function AgeGate({ minAge, onLeave }: { minAge: number; onLeave: () => void }) {
  const t = useTranslate();
  const [phase, setPhase] = useState<Phase>(() => (useOnboarding.getState().refusalDeleted ? { kind: "deleted" } : { kind: "deleting" }));
  const [leaving, setLeaving] = useState(false);

  const mounted = useRef(true);
  const remove = () => {
    setPhase({ kind: "deleting" });
    deleteRefusedAccount().then(
      () => mounted.current && setPhase({ kind: "deleted" }),
      (e: unknown) => {
        console.warn("[onboarding] deleting the refused account failed:", e);
        const error = isNetworkError(e) ? t("onb.refused.err_network") : errorText(e) || t("auth.err_generic");
        if (mounted.current) setPhase({ kind: "failed", error });
      },
    );
  };

  // Once per mount; a retry is the user's.
  const removeOnMount = useRef(remove);
  useEffect(() => {
    mounted.current = true;
    if (!useOnboarding.getState().refusalDeleted) removeOnMount.current();
    return () => {
      mounted.current = false;
    };
  }, []);

  // After a deletion the refusal is over; after a failed one it stays, and the same account signing
  // in again comes back here to be deleted.
  const leave = async () => {
    if (leaving) return;
    setLeaving(true);
    const deleted = useOnboarding.getState().refusalDeleted;
    try {
      await useAuth.getState().signOut();
    } catch (e) {
      console.warn("[onboarding] signing out after the age check failed:", e);
    }
    if (deleted) useOnboarding.getState().reset();
    onLeave();
  };

  const body =
    phase.kind === "deleted"
      ? fill(t("onb.refused.body"), { n: minAge }, true)
      : phase.kind === "deleting"
        ? t("onb.refused.deleting")
        : t("onb.refused.failed");

  return (
    <div style={{ position: "fixed", inset: 0, background: ENTRY_BACKGROUND, fontFamily: ENTRY_FONT_STACK, color: ONBOARDING_PALETTE.ink }}>
      <DragStrip />
      <div style={{ position: "absolute", top: 18, right: 24, zIndex: 2 }}>
        <HelpButton />
      </div>
      <div style={{ position: "absolute", inset: 0, display: "flex", flexDirection: "column", alignItems: "center", justifyContent: "center", gap: 16, textAlign: "center", padding: 40 }}>
        <h1 style={{ margin: 0, fontSize: 34, fontWeight: 800 }}>{fill(t("onb.refused.title"), { n: minAge }, true)}</h1>
        <p role="status" style={{ margin: 0, fontSize: 16.5, color: ONBOARDING_PALETTE.muted, maxWidth: 480 }}>
          {body}
        </p>
        {phase.kind === "failed" && <InlineError message={phase.error} />}
        {phase.kind === "failed" ? (
          <div style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 12, marginTop: 8 }}>
            <PrimaryButton label={t("onb.refused.retry")} onClick={remove} width={200} />
            <button
              type="button"
              onClick={() => void leave()}
              style={{ background: "none", border: "none", color: ONBOARDING_PALETTE.muted, fontSize: 14, textDecoration: "underline", cursor: "pointer", padding: 4 }}
            >
              {t("onb.refused.cta")}
            </button>
          </div>
        ) : (
          <PrimaryButton label={t("onb.refused.cta")} onClick={() => void leave()} disabled={phase.kind === "deleting" || leaving} width={200} style={{ marginTop: 8 }} />
        )}
      </div>
    </div>
  );
}
