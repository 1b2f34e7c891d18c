// Deleting the account, confirmed by typing the word. Only the service's success counts as deleted:
// a refused or unanswered request leaves the account as it was, whatever the error says.
import { useEffect, useState } from "react";
import { deleteAccount } from "../../account/devices";
import { useTranslate } from "../../dictionary";
import { AlertDialog, DANGER_RED } from "./AlertDialog";

export const DELETE_CONFIRM_WORD = "DELETE";

export function DeleteAccountDialog({ open, onClose, locked }: { open: boolean; onClose: () => void; locked: boolean }) {
  const t = useTranslate();
  const [text, setText] = useState("");
  const [working, setWorking] = useState(false);
  const [failed, setFailed] = useState(false);
  const [done, setDone] = useState(false);

  useEffect(() => {
    if (!open) return;
    setText("");
    setWorking(false);
    setFailed(false);
    setDone(false);
  }, [open]);

  if (!open) return null;
  const matches = text.trim() === DELETE_CONFIRM_WORD;

  const remove = async () => {
    if (!matches || working || locked) return;
    setWorking(true);
    setFailed(false);
    try {
      await deleteAccount();
      setDone(true);
    } catch (e) {
      console.warn("[account] deletion failed:", e);
      setFailed(true);
    } finally {
      setWorking(false);
    }
  };

  return (
    <AlertDialog title={t("delacct.title")} titleColor={DANGER_RED} onCancel={onClose} busy={working}>
      <p className="text-[14px] leading-snug text-black/70">{t("delacct.body")}</p>
      {done ? (
        <p role="status" className="mt-4 rounded-lg bg-[#e6f2e6] px-3 py-2 text-[14px] font-semibold text-[#2f6b3a]">
          {t("delacct.done")}
        </p>
      ) : (
        <label className="mt-4 block text-[13px] font-semibold text-black/70">
          {t("delacct.type_label")}
          <input
            type="text"
            value={text}
            placeholder={DELETE_CONFIRM_WORD}
            autoComplete="off"
            autoCorrect="off"
            autoCapitalize="off"
            spellCheck={false}
            disabled={working}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void remove();
            }}
            className="mt-1.5 block w-full rounded-lg border-2 px-3 py-2 font-mono text-[14px] outline-none"
            style={{ borderColor: matches ? DANGER_RED : "rgba(0,0,0,0.15)" }}
          />
        </label>
      )}
      {failed && (
        <p role="alert" className="mt-3 text-[13px] font-medium text-[#8f2314]">
          {t("delacct.failed")}
        </p>
      )}
      <div className="mt-5 flex justify-end gap-2">
        <button type="button" autoFocus className="kl-btn rounded-full border border-black/15 px-4 py-2 text-[14px] font-semibold" disabled={working} onClick={onClose}>
          {t("common.cancel")}
        </button>
        {!done && (
          <button
            type="button"
            className="kl-btn rounded-full px-4 py-2 text-[14px] font-semibold text-white disabled:opacity-50"
            style={{ background: DANGER_RED }}
            disabled={!matches || working || locked}
            onClick={() => void remove()}
          >
            {working ? t("delacct.working") : t("delacct.confirm")}
          </button>
        )}
      </div>
    </AlertDialog>
  );
}
