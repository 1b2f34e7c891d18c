// The Notifications tab: the system permission, the stored preferences and the study room's alerts.
import { useEffect, useState } from "react";
import { askNotificationPermission, openNotificationSettings } from "../../bridge/commands";
import { postNotification } from "../../bridge/notify";
import type { NotificationStatus } from "../../bridge/types";
import { useTranslate, type DictionaryKey } from "../../dictionary";
import { useNotificationPrefs, type NotificationPrefKey } from "../../stores/notificationPrefs";
import { useStudyRoom } from "../../stores/studyRoom";
import { Switch } from "../../ui/Switch";
import { SettingsRow, StatusChip, type ChipTone } from "./kit";

export type PermissionState = NotificationStatus | "unknown";

const PERMISSION: Record<PermissionState, { chip: DictionaryKey; tone: ChipTone; hint: DictionaryKey }> = {
  granted: { chip: "mset.n.chip.granted", tone: "on", hint: "mset.n.hint.granted" },
  denied: { chip: "mset.n.chip.denied", tone: "off", hint: "mset.n.hint.denied" },
  undetermined: { chip: "mset.n.chip.undetermined", tone: "idle", hint: "mset.n.hint.undetermined" },
  unknown: { chip: "set.checking", tone: "idle", hint: "mset.n.hint.unknown" },
};

const PREF_ROWS: ReadonlyArray<{ key: NotificationPrefKey; title: DictionaryKey; sub: DictionaryKey }> = [
  { key: "nStart", title: "set.n.start", sub: "set.n.start.sub" },
  { key: "nHalf", title: "set.n.half", sub: "set.n.half.sub" },
  { key: "nLast5", title: "set.n.last5", sub: "set.n.last5.sub" },
  { key: "nDone", title: "set.n.done", sub: "set.n.done.sub" },
  { key: "nWeekly", title: "set.n.weekly", sub: "set.n.weekly.sub" },
];

// The permission request; a request that fails counts as refused.
export async function requestPermission(): Promise<NotificationStatus> {
  try {
    return await askNotificationPermission();
  } catch {
    return "denied";
  }
}

export function NotificationSettingsPane({
  permission,
  onPermission,
}: {
  permission: PermissionState;
  onPermission: (state: PermissionState) => void;
}) {
  const t = useTranslate();
  const prefs = useNotificationPrefs((s) => s.prefs);
  const setPref = useNotificationPrefs((s) => s.setPref);
  const [asking, setAsking] = useState(false);
  // Whether a test was tried: posted, or the reason it was not.
  const [test, setTest] = useState<{ error: string | null } | null>(null);
  const testSent = test !== null;
  const look = PERMISSION[permission];

  const allow = async () => {
    setAsking(true);
    const answer = await requestPermission();
    setAsking(false);
    onPermission(answer);
  };
  const sendTest = async () => {
    setTest({ error: await postNotification("Kelvane", t("mset.n.test_body")) });
  };

  return (
    <div className="set-pane">
      <SettingsRow
        title={
          <span className="flex items-center gap-2">
            {t("mset.n.allow")}
            <StatusChip tone={look.tone}>{t(look.chip)}</StatusChip>
          </span>
        }
        subtitle={t(look.hint)}
      >
        {permission === "granted" && (
          <button type="button" className="set-sbtn kl-btn rounded-full border border-black/15 px-3.5 py-1.5 text-[13px] font-semibold" onClick={() => void sendTest()}>
            {testSent ? t("mset.n.send_again") : t("mset.n.send_test")}
          </button>
        )}
        {permission === "denied" && (
          <button
            type="button"
            className="set-sbtn kl-btn rounded-full border border-black/15 px-3.5 py-1.5 text-[13px] font-semibold"
            onClick={() => void openNotificationSettings().catch((e) => console.warn("[settings] could not open notification settings:", e))}
          >
            {t("mset.n.open_settings")}
          </button>
        )}
        {permission === "undetermined" && (
          <button type="button" disabled={asking} className="set-sbtn kl-btn rounded-full bg-[#1a1714] px-3.5 py-1.5 text-[13px] font-semibold text-white disabled:opacity-70" onClick={() => void allow()}>
            {asking ? t("mset.n.asking") : t("mset.n.allow_btn")}
          </button>
        )}
      </SettingsRow>
      <div className={permission === "denied" ? "set-inactive opacity-55" : undefined}>
        {PREF_ROWS.map((row) => (
          <SettingsRow key={row.key} title={t(row.title)} subtitle={t(row.sub)}>
            <Switch look="settings" label={t(row.title)} on={prefs[row.key]} onChange={(next) => setPref(row.key, next)} />
          </SettingsRow>
        ))}
      </div>
      <RoomAlertPreference />
      <div className="mt-3 rounded-xl bg-black/[0.04] px-4 py-3">
        <p className="text-[13.5px] font-semibold">{t("mset.n.what.title")}</p>
        <p className="mt-1 text-[12.5px] leading-snug text-black/60">{t("mset.n.what.body")}</p>
      </div>
      {test && test.error === null && (
        <p role="status" className="mt-3 text-[12.5px] font-medium text-[#2f6b3a]">
          {t("mset.n.test_sent")}
        </p>
      )}
      {test && test.error !== null && (
        <p role="alert" className="mt-3 text-[12.5px] font-medium text-[#a72c1c]">
          {t("mset.n.test_failed")} {test.error}
        </p>
      )}
    </div>
  );
}

export function RoomAlertPreference() {
  const t = useTranslate();
  const identity = useStudyRoom((s) => s.identity);
  const enabled = useStudyRoom((s) => s.notificationEnabled);
  const busy = useStudyRoom((s) => s.notificationBusy);
  const failed = useStudyRoom((s) => s.notificationError);

  useEffect(() => {
    void useStudyRoom.getState().loadNotificationPreference();
  }, [identity]);

  return (
    <div className="sr-notification-row set-grp py-3.5">
      <div className="flex items-center gap-4">
        <div className="min-w-0 flex-1">
          <p className="sr-notification-title text-[14.5px] font-semibold">{t("set.n.study_room")}</p>
          <p className="sr-notification-sub mt-0.5 text-[12.5px] leading-snug text-black/55">{t("set.n.study_room.sub")}</p>
        </div>
        {enabled === null ? (
          failed ? null : <span className="sr-notification-loading text-[12.5px] text-black/50">{t("set.n.study_room.loading")}</span>
        ) : (
          <Switch
            look="settings"
            label={t("set.n.study_room")}
            on={enabled}
            busy={busy}
            onChange={(next) => void useStudyRoom.getState().setNotificationPreference(next)}
          />
        )}
      </div>
      {failed && (
        <div role="alert" className="sr-notification-error mt-2 flex items-center gap-3 rounded-lg bg-[#fdecea] px-3 py-2 text-[12.5px] text-[#8f2314]">
          <span className="flex-1">{t("set.n.study_room.error")}</span>
          <button
            type="button"
            disabled={busy}
            className="rounded-full bg-white px-3 py-1 font-semibold shadow-sm"
            onClick={() => void useStudyRoom.getState().loadNotificationPreference()}
          >
            {t("set.n.study_room.retry")}
          </button>
        </div>
      )}
    </div>
  );
}
