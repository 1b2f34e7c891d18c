// The account as the user sees it: the name they go by, the address, leaving and deleting.
import { useAuth } from "../../account/auth";
import { useTranslate } from "../../dictionary";
import { useOnboarding } from "../../stores/onboarding";
import { firstName } from "../../targets/kit";
import { PadlockNote } from "../../ui/account/AlertDialog";
import { DeleteAccountRow } from "../../ui/account/DeleteAccountRow";
import { useSignOutLocked } from "../../ui/account/lock";
import { SignOutDialog, useSignOutFlow } from "../../ui/account/SignOutDialog";

export const PROFILE_NAME_MAX = 40;

export function profileInitial(displayName: string | null | undefined, email: string | null | undefined): string {
  const source = firstName(displayName) ?? (email || "");
  const first = Array.from(source)[0];
  return first ? first.toUpperCase() : "?";
}

export function ProfilePage() {
  const t = useTranslate();
  const email = useAuth((s) => s.user?.email ?? "");
  const displayName = useOnboarding((s) => s.answers.displayName ?? "");
  const locked = useSignOutLocked();
  const flow = useSignOutFlow(locked);
  const disabled = locked || flow.busy;

  return (
    <section className="flex flex-1 flex-col gap-4 p-8" data-screen="Profile">
      <div>
        <h1 className="text-3xl font-bold tracking-tight">{t("prof.title")}</h1>
        <p className="mt-1 text-[14px] text-black/55">{t("prof.subtitle")}</p>
      </div>
      <div className="flex max-w-[640px] flex-col gap-4 rounded-2xl bg-white p-6 shadow-sm">
        <div className="flex items-center gap-4">
          <span aria-hidden="true" className="flex h-16 w-16 shrink-0 items-center justify-center rounded-full bg-[#A42B1B] text-[28px] font-bold text-white">
            {profileInitial(displayName, email)}
          </span>
          <div className="min-w-0 flex-1">
            <input
              type="text"
              className="prof-name w-full rounded-lg border border-transparent bg-transparent px-2 py-1 text-[20px] font-bold outline-none hover:border-black/10 focus:border-black/20"
              value={displayName}
              maxLength={PROFILE_NAME_MAX}
              placeholder={t("prof.name_placeholder")}
              aria-label={t("prof.name_label")}
              onChange={(e) => useOnboarding.getState().patch({ displayName: e.target.value.slice(0, PROFILE_NAME_MAX) })}
            />
            <p className="truncate px-2 text-[13.5px] text-black/55">{email || t("prof.signedin")}</p>
          </div>
        </div>
        <div>
          <button
            type="button"
            disabled={disabled}
            onClick={flow.show}
            className="kl-btn rounded-full border border-black/15 px-4 py-2 text-[14px] font-semibold disabled:cursor-default disabled:opacity-45"
          >
            {t("prof.logout_unpair")}
          </button>
          {locked && <PadlockNote>{t("mset.signout_locked")}</PadlockNote>}
          {flow.note && (
            <p role="status" className="mt-2 text-[12.5px] font-medium text-[#8f2314]">
              {t(flow.note)}
            </p>
          )}
        </div>
        <p className="text-[13px] text-black/55">{t("prof.local_note")}</p>
        <DeleteAccountRow disabled={flow.busy} locked={locked} />
      </div>
      <SignOutDialog flow={flow} />
    </section>
  );
}
