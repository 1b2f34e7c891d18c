// The red-framed way into deleting the account, on the profile and in the settings.
import { useState } from "react";
import { useTranslate } from "../../dictionary";
import { DANGER_RED } from "./AlertDialog";
import { DeleteAccountDialog } from "./DeleteAccountDialog";

export function DeleteAccountRow({ disabled, locked }: { disabled: boolean; locked: boolean }) {
  const t = useTranslate();
  const [open, setOpen] = useState(false);
  return (
    <div className="flex items-center gap-4 rounded-xl border-2 px-4 py-3" style={{ borderColor: "rgba(179,38,30,0.35)" }}>
      <div className="min-w-0 flex-1">
        <p className="text-[14.5px] font-semibold" style={{ color: DANGER_RED }}>
          {t("delacct.row_title")}
        </p>
        <p className="text-[12.5px] text-black/55">{t("delacct.row_sub")}</p>
      </div>
      <button
        type="button"
        className="set-btn kl-btn shrink-0 rounded-full border px-4 py-1.5 text-[13.5px] font-semibold disabled:opacity-45"
        style={{ borderColor: DANGER_RED, color: DANGER_RED }}
        disabled={disabled || locked}
        onClick={() => setOpen(true)}
      >
        {t("delacct.button")}
      </button>
      <DeleteAccountDialog open={open} onClose={() => setOpen(false)} locked={locked} />
    </div>
  );
}
