// Log out and unpair this Mac: the confirmation, and the flow the settings and the profile share.
import { useCallback, useRef, useState } from "react";
import { unpairAndSignOut } from "../../account/devices";
import { errorText } from "../../bridge/native";
import { useTranslate, type DictionaryKey } from "../../dictionary";
import { AlertDialog, DANGER_RED } from "./AlertDialog";

export interface SignOutFlow {
  open: boolean;
  busy: boolean;
  // Shown in the dialog: native code refused the sign-out.
  refusal: string | null;
  // Shown by the screen after the sign-out.
  note: DictionaryKey | null;
  show(): void;
  cancel(): void;
  confirm(): Promise<void>;
}

export function useSignOutFlow(locked: boolean): SignOutFlow {
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [note, setNote] = useState<DictionaryKey | null>(null);
  const lockedNow = useRef(locked);
  lockedNow.current = locked;
  const busyNow = useRef(false);

  const show = useCallback(() => {
    setRefusal(null);
    setOpen(true);
  }, []);
  const cancel = useCallback(() => {
    if (!busyNow.current) setOpen(false);
  }, []);
  const confirm = useCallback(async () => {
    if (busyNow.current) return;
    if (lockedNow.current) {
      setOpen(false);
      return;
    }
    busyNow.current = true;
    setBusy(true);
    setRefusal(null);
    try {
      const { unpaired } = await unpairAndSignOut();
      setNote(unpaired ? null : "signout.unpair_failed");
      setOpen(false);
    } catch (e) {
      // Native code keeps the account (a study room's hard lock): the user stays signed in here too.
      setRefusal(errorText(e).includes("hard_lock_active") ? "hard_lock_active" : errorText(e));
    } finally {
      busyNow.current = false;
      setBusy(false);
    }
  }, []);

  return { open, busy, refusal, note, show, cancel, confirm };
}

export function SignOutDialog({ flow }: { flow: SignOutFlow }) {
  const t = useTranslate();
  if (!flow.open) return null;
  const refusal = flow.refusal === "hard_lock_active" ? t("mset.signout_locked") : flow.refusal;
  return (
    <AlertDialog title={t("mset.confirm.title")} onCancel={flow.cancel} busy={flow.busy}>
      <p className="text-[14px] leading-snug text-black/70">{t("mset.confirm.body")}</p>
      <p className="mt-2 text-[13px] text-black/55">{t("mset.confirm.keeps")}</p>
      {refusal && (
        <p role="alert" className="mt-3 rounded-lg bg-[#fdecea] px-3 py-2 text-[13px] font-medium text-[#8f2314]">
          {refusal}
        </p>
      )}
      <div className="mt-5 flex justify-end gap-2">
        <button type="button" autoFocus className="kl-btn rounded-full border border-black/15 px-4 py-2 text-[14px] font-semibold" disabled={flow.busy} onClick={flow.cancel}>
          {t("common.cancel")}
        </button>
        <button
          type="button"
          className="kl-btn rounded-full px-4 py-2 text-[14px] font-semibold text-white disabled:opacity-70"
          style={{ background: DANGER_RED }}
          disabled={flow.busy}
          onClick={() => void flow.confirm()}
        >
          {flow.busy ? t("signout.working") : t("mset.unpair")}
        </button>
      </div>
    </AlertDialog>
  );
}
