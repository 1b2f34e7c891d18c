// The settings, a modal opened from the sidebar. Everything it shows is read afresh at each opening:
// the body is mounted anew every time the dialog opens.
import { useCallback, useEffect, useRef, useState } from "react";
import { currentDeviceId } from "../../account/device";
import { useAuth } from "../../account/auth";
import { checkForUpdates, listenUpdateEvents, readUpdateStatus, type UpdateStatus } from "../../account/updates";
import { readAppLoginItem, readNotificationStatus, setAppLoginItem } from "../../bridge/commands";
import { getVersion } from "../../bridge/shell/app";
import { currentLanguage, fill, LANGUAGES, setLanguage, useTranslate, type DictionaryKey, type LanguageId } from "../../dictionary";
import { readTheme, setTheme, type Theme } from "../../theme/theme";
import { PadlockGlyph } from "../../ui/entry/frame";
import { Modal } from "../../ui/modal";
import { PadlockNote } from "../../ui/account/AlertDialog";
import { DeleteAccountRow } from "../../ui/account/DeleteAccountRow";
import { useSignOutLocked } from "../../ui/account/lock";
import { SignOutDialog, useSignOutFlow } from "../../ui/account/SignOutDialog";
import { Switch } from "../../ui/Switch";
import { SettingsRow, StatusChip } from "./kit";
import { NotificationSettingsPane, type PermissionState } from "./NotificationSettingsPane";
import { updateChip, updateNote, versionText } from "./updates";

type Tab = "general" | "notifications" | "account";

const TABS: ReadonlyArray<{ id: Tab; label: DictionaryKey; sub: DictionaryKey }> = [
  { id: "general", label: "set.general", sub: "mset.gen.sub" },
  { id: "notifications", label: "set.notifications", sub: "mset.notif.sub" },
  { id: "account", label: "set.account", sub: "mset.acc.sub" },
];

export function SettingsDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  if (!open) return null;
  return <SettingsBody onClose={onClose} />;
}

async function readAppVersion(): Promise<string> {
  try {
    return await getVersion();
  } catch {
    return "";
  }
}

function SettingsBody({ onClose }: { onClose: () => void }) {
  const t = useTranslate();
  const [tab, setTab] = useState<Tab>("general");
  const [appVersion, setAppVersion] = useState("");
  const [permission, setPermission] = useState<PermissionState>("unknown");
  // The update status lives as long as the dialog, not the General tab, so an update event that
  // arrives while another tab is shown is there when General comes back.
  const [status, setStatus] = useState<UpdateStatus | null>(null);

  useEffect(() => {
    let active = true;
    void readUpdateStatus().then((s) => active && setStatus(s));
    let stop: (() => void) | null = null;
    void listenUpdateEvents((s) => active && setStatus(s)).then((unlisten) => {
      if (active) stop = unlisten;
      else unlisten();
    });
    return () => {
      active = false;
      stop?.();
    };
  }, []);

  useEffect(() => {
    let active = true;
    void readAppVersion().then((v) => active && setAppVersion(v));
    const readPermission = () => void readNotificationStatus().then((s) => active && setPermission(s));
    readPermission();
    window.addEventListener("focus", readPermission);
    return () => {
      active = false;
      window.removeEventListener("focus", readPermission);
    };
  }, []);


  const current = TABS.find((x) => x.id === tab)!;
  return (
    // A confirmation above the settings takes Escape first and keeps them open.
    <Modal onEscape={onClose} onBackdrop={onClose} className="z-50 bg-black/30">
      <div
        role="dialog"
        aria-modal="true"
        aria-label={t("nav.settings")}
        className="kl-rise relative flex overflow-hidden rounded-2xl bg-[var(--color-paper)] text-[#1a1714] shadow-2xl"
        style={{ width: 780, height: 576, maxWidth: "calc(100vw - 96px)", maxHeight: "calc(100vh - 96px)" }}
      >
        <nav className="flex w-[200px] shrink-0 flex-col gap-1 border-r border-black/5 bg-black/[0.03] p-4" aria-label={t("nav.settings")}>
          <div className="mb-4 flex items-center gap-2 px-2">
            <PadlockGlyph size={16} color="#A42B1B" />
            <span className="text-[15px] font-bold">{t("nav.settings")}</span>
          </div>
          <div role="tablist" aria-orientation="vertical" className="flex flex-col gap-1">
            {TABS.map((x) => (
              <button
                key={x.id}
                type="button"
                role="tab"
                aria-selected={tab === x.id}
                onClick={() => setTab(x.id)}
                className={`set-snav rounded-lg px-3 py-2 text-left text-[14px] ${tab === x.id ? "bg-white font-semibold shadow-sm" : "set-inactive text-black/60 hover:bg-black/5"}`}
              >
                {t(x.label)}
              </button>
            ))}
          </div>
          <div className="flex-1" />
          <p className="px-2 text-[11.5px] text-black/60">{appVersion ? `kelvane ${appVersion}` : "kelvane"}</p>
        </nav>
        <section role="tabpanel" aria-label={t(current.label)} className="min-w-0 flex-1 overflow-y-auto px-7 py-6">
          <h2 className="text-[20px] font-bold">{t(current.label)}</h2>
          <p className="mb-3 text-[13px] text-black/55">{t(current.sub)}</p>
          {tab === "general" && <GeneralPane appVersion={appVersion} status={status} setStatus={setStatus} />}
          {tab === "notifications" && <NotificationSettingsPane permission={permission} onPermission={setPermission} />}
          {tab === "account" && <AccountPane />}
        </section>
        <button
          type="button"
          className="set-xbtn absolute right-3 top-3 flex h-8 w-8 items-center justify-center rounded-full text-black/50 hover:bg-black/5"
          title={t("common.close")}
          aria-label={t("mset.close_settings")}
          onClick={onClose}
        >
          <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
            <path d="M2 2l10 10M12 2L2 12" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" />
          </svg>
        </button>
      </div>
    </Modal>
  );
}

const SUN = "M10 6.5a3.5 3.5 0 1 0 0 7 3.5 3.5 0 0 0 0-7zM10 2v1.5M10 16.5V18M2 10h1.5M16.5 10H18M4.3 4.3l1.1 1.1M14.6 14.6l1.1 1.1M4.3 15.7l1.1-1.1M14.6 5.4l1.1-1.1";
const MOON = "M16 12.5A6.5 6.5 0 0 1 7.5 4a6.5 6.5 0 1 0 8.5 8.5z";

function GeneralPane({
  appVersion,
  status,
  setStatus,
}: {
  appVersion: string;
  status: UpdateStatus | null;
  setStatus: (s: UpdateStatus) => void;
}) {
  const t = useTranslate();
  const [theme, setThemeState] = useState<Theme>(() => readTheme());
  const [loginItem, setLoginItem] = useState<boolean | null>(null);
  const [toggling, setToggling] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [checking, setChecking] = useState(false);
  const alive = useRef(true);
  const language = currentLanguage();

  useEffect(() => {
    let active = true;
    alive.current = true;
    void readAppLoginItem().then((on) => active && setLoginItem(on));
    return () => {
      active = false;
      alive.current = false;
    };
  }, []);

  const chooseTheme = (next: Theme) => {
    setTheme(next);
    setThemeState(next);
  };
  const toggleLogin = async () => {
    if (loginItem === null || toggling) return;
    setToggling(true);
    try {
      const on = await setAppLoginItem(!loginItem);
      if (alive.current) setLoginItem(on);
    } catch (e) {
      console.warn("[settings] open at login could not be changed:", e);
    } finally {
      if (alive.current) setToggling(false);
    }
  };
  const chooseLanguage = (id: LanguageId) => {
    setLanguage(id);
    setMenuOpen(false);
  };
  const check = async () => {
    setChecking(true);
    const s = await checkForUpdates();
    if (!alive.current) return;
    setStatus(s);
    setChecking(false);
  };

  const chip = updateChip(status, checking);
  const note = updateNote(status);
  const themeButton = (id: Theme, label: DictionaryKey, glyph: string) => (
    <button
      type="button"
      aria-pressed={theme === id}
      onClick={() => chooseTheme(id)}
      className={`set-sbtn flex items-center gap-1.5 rounded-lg px-3 py-1.5 text-[13px] font-semibold ${theme === id ? "bg-white shadow" : "text-black/55"}`}
    >
      <svg width="15" height="15" viewBox="0 0 20 20" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round">
        <path d={glyph} />
      </svg>
      {t(label)}
    </button>
  );

  return (
    <div className="set-pane">
      <SettingsRow title={t("set.appearance")} subtitle={t("set.appearance.sub")}>
        <div className="flex rounded-xl bg-black/[0.06] p-1">
          {themeButton("light", "set.light", SUN)}
          {themeButton("dark", "set.dark", MOON)}
        </div>
      </SettingsRow>
      <SettingsRow title={t("mset.login")} subtitle={t("mset.login.sub")}>
        <Switch look="settings" label={t("mset.login")} on={loginItem === true} busy={loginItem === null || toggling} onChange={() => void toggleLogin()} />
      </SettingsRow>
      <SettingsRow title={t("set.language")} subtitle={t("set.language.sub")}>
        <div className="relative">
          <button
            type="button"
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen((o) => !o)}
            className="set-btn flex items-center gap-2 rounded-lg border border-black/15 bg-white px-3 py-1.5 text-[13.5px] font-semibold"
          >
            {LANGUAGES.find((l) => l.id === language)?.label}
            <span aria-hidden="true" className="text-[10px] opacity-70">▾</span>
          </button>
          {menuOpen && (
            <div role="menu" className="absolute right-0 top-full z-10 mt-1 w-40 rounded-xl bg-white p-1 shadow-lg">
              {LANGUAGES.map((l) => (
                <button
                  key={l.id}
                  type="button"
                  role="menuitemradio"
                  aria-checked={l.id === language}
                  onClick={() => chooseLanguage(l.id)}
                  className="menu-item block w-full rounded-lg px-3 py-1.5 text-left text-[13.5px] hover:bg-black/5"
                >
                  {l.label}
                </button>
              ))}
            </div>
          )}
        </div>
      </SettingsRow>
      <div className="mt-3 rounded-xl bg-white px-4 py-3.5 shadow-sm">
        <div className="flex items-center gap-3">
          <div className="min-w-0 flex-1">
            <p className="flex items-center gap-2 text-[14.5px] font-semibold">
              <span>{`${t("set.version")} ${versionText(status, appVersion)}`}</span>
              <StatusChip tone={chip.tone}>{t(chip.key)}</StatusChip>
            </p>
            {note && (
              <p className="mt-1 text-[12.5px] text-black/60">{"text" in note ? note.text : fill(t(note.key), { v: note.v })}</p>
            )}
            <p className="mt-1 text-[12px] text-black/60">{t("set.autoupdatealways")}</p>
          </div>
          <button
            type="button"
            disabled={checking}
            onClick={() => void check()}
            className="set-btn kl-btn shrink-0 rounded-full border border-black/15 px-3.5 py-1.5 text-[13px] font-semibold disabled:opacity-55"
          >
            {checking ? t("set.checking") : t("set.checkupdates")}
          </button>
        </div>
      </div>
    </div>
  );
}

function AccountPane() {
  const t = useTranslate();
  const email = useAuth((s) => s.user?.email ?? "");
  const locked = useSignOutLocked();
  const flow = useSignOutFlow(locked);
  const initial = email ? Array.from(email)[0].toUpperCase() : "?";
  const disabled = locked || flow.busy;
  const openSignOut = useCallback(() => flow.show(), [flow]);

  return (
    <div className="set-pane">
      <div className="flex items-center gap-3 rounded-xl bg-white px-4 py-3.5 shadow-sm">
        <span aria-hidden="true" className="flex h-11 w-11 items-center justify-center rounded-full bg-[#A42B1B] text-[18px] font-bold text-white">
          {initial}
        </span>
        <div className="min-w-0">
          <p className="truncate text-[14.5px] font-semibold">{email || t("prof.signedin")}</p>
          <p className="text-[12.5px] text-black/55">{t("set.signedin")}</p>
        </div>
      </div>
      <SettingsRow title={t("dev.this_device")} subtitle={t("mset.device.sub")}>
        <code className="max-w-[260px] truncate rounded-md bg-black/[0.05] px-2 py-1 font-mono text-[12px]" title={currentDeviceId()}>
          {currentDeviceId()}
        </code>
      </SettingsRow>
      <SettingsRow title={t("mset.unpair")} subtitle={t("mset.unpair.sub")} dimmed={disabled}>
        <button
          type="button"
          disabled={disabled}
          onClick={openSignOut}
          className="set-btn kl-btn rounded-full border border-black/15 px-3.5 py-1.5 text-[13px] font-semibold disabled:cursor-default"
        >
          {t("mset.unpair")}
        </button>
      </SettingsRow>
      {locked && <PadlockNote>{t("mset.signout_locked")}</PadlockNote>}
      {flow.note && (
        <p role="status" className="mt-2 text-[12.5px] font-medium text-[#8f2314]">
          {t(flow.note)}
        </p>
      )}
      <div className="mt-4">
        <DeleteAccountRow disabled={flow.busy} locked={locked} />
      </div>
      <SignOutDialog flow={flow} />
    </div>
  );
}
