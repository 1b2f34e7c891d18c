// The frame around every screen of the workspace: the title bar, the navigation rail, the banners and
// the link back to a running study room.
import { useEffect, useState, type ReactNode } from "react";
import { NavLink, useLocation } from "react-router";
import { installHelper, openLoginItemsSettings } from "../bridge/commands";
import { closeHelpNotice, HelpNotice, helpPageUrl, openHelpPage, PadlockGlyph } from "../ui/entry/frame";
import { useTranslate, type DictionaryKey } from "../dictionary";
import type { HelperHealth } from "./health";
import { useRoomResume } from "../blocking/focusEngine";

export const BRAND_RED = "#A42B1B";

function Glyph({ d, size = 18 }: { d: string; size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 20 20" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round">
      <path d={d} />
    </svg>
  );
}

const ICONS = {
  home: "M3 9.5L10 3.5l7 6V17H12.5v-4.5h-5V17H3z",
  devices: "M3 5h11v8H3zM1.5 15.5h14M16 8h3v8h-3z",
  schedules: "M3.5 5h13v11.5h-13zM3.5 8.5h13M7 3v3.5M13 3v3.5",
  insights: "M4 16.5V10M8.5 16.5V6M13 16.5v-4M17 16.5V3.5",
  permissions: "M10 2.5l6 2.5v4.5c0 3.8-2.6 6.4-6 8-3.4-1.6-6-4.2-6-8V5z",
  settings: "M10 7a3 3 0 1 0 0 6 3 3 0 0 0 0-6zM10 1.5v2.5M10 16v2.5M1.5 10H4M16 10h2.5M4 4l1.8 1.8M14.2 14.2L16 16M4 16l1.8-1.8M14.2 5.8L16 4",
  help: "M10 18a8 8 0 1 0 0-16 8 8 0 0 0 0 16zM7.8 7.6a2.3 2.3 0 1 1 3.2 2.1c-.6.3-1 .8-1 1.5v.6M10 14.4v.1",
  profile: "M10 10a3.5 3.5 0 1 0 0-7 3.5 3.5 0 0 0 0 7zM3.5 17.5c.8-3 3.4-4.5 6.5-4.5s5.7 1.5 6.5 4.5",
};

export function TitleBar({ sidebarOpen, onToggleSidebar }: { sidebarOpen: boolean; onToggleSidebar: () => void }) {
  const t = useTranslate();
  const label = sidebarOpen ? t("mshell.hide_sidebar") : t("mshell.show_sidebar");
  return (
    <div data-kelvane-drag-region="" className="flex h-[52px] shrink-0 items-center" style={{ userSelect: "none" }}>
      {/* The window's own buttons sit here. */}
      <div data-kelvane-drag-region="" style={{ width: 52 }} />
      <button
        type="button"
        aria-label={label}
        title={label}
        aria-expanded={sidebarOpen}
        onClick={onToggleSidebar}
        className="ml-[28px] flex h-8 w-8 items-center justify-center rounded-lg opacity-70 hover:bg-black/5 hover:opacity-100"
      >
        <svg width="18" height="18" viewBox="0 0 20 20" aria-hidden="true">
          <rect x="2.5" y="3.5" width="15" height="13" rx="2.5" fill="none" stroke="currentColor" strokeWidth="1.5" />
          <rect x="3.25" y="4.25" width="4.5" height="11.5" rx="1.5" fill={sidebarOpen ? "none" : "currentColor"} />
          <path d="M8 4v12" stroke="currentColor" strokeWidth="1.5" />
        </svg>
      </button>
      <div data-kelvane-drag-region="" className="flex-1 self-stretch" />
      <span aria-hidden="true" className="mr-5 opacity-70">
        <Glyph d="M10 17.5a2 2 0 0 0 2-1.8H8a2 2 0 0 0 2 1.8zM4.5 14.5h11l-1.5-2V8.5a4 4 0 0 0-8 0v4z" />
      </span>
    </div>
  );
}

function itemClass(active: boolean, collapsed: boolean): string {
  return [
    "flex h-10 items-center gap-3 rounded-xl text-[14.5px] transition-colors",
    collapsed ? "justify-center px-0" : "px-3",
    active ? "bg-white font-bold text-[#1a1714] shadow-sm" : "font-medium text-black/55 hover:bg-black/5",
  ].join(" ");
}

export function SidebarLink({ to, label, icon, collapsed, end }: { to: string; label: string; icon: string; collapsed: boolean; end?: boolean }) {
  return (
    <NavLink to={to} end={end} title={collapsed ? label : undefined} aria-label={collapsed ? label : undefined} className={({ isActive }) => itemClass(isActive, collapsed)}>
      <Glyph d={icon} />
      {!collapsed && <span>{label}</span>}
    </NavLink>
  );
}

const LINKS: ReadonlyArray<{ to: string; key: DictionaryKey; icon: string }> = [
  { to: "/", key: "nav.home", icon: ICONS.home },
  { to: "/devices", key: "nav.devices", icon: ICONS.devices },
  { to: "/schedules", key: "nav.schedules", icon: ICONS.schedules },
  { to: "/insights", key: "nav.insights", icon: ICONS.insights },
];

export function Sidebar({ onSettings, collapsed }: { onSettings: () => void; collapsed: boolean }) {
  const t = useTranslate();
  const help = helpPageUrl();
  const { pathname } = useLocation();
  useEffect(() => closeHelpNotice(), [pathname]);
  return (
    <nav
      aria-label="Sidebar"
      className="flex shrink-0 flex-col gap-1 overflow-hidden px-3 pb-4"
      style={{ width: collapsed ? 64 : 256, transition: "width 0.22s ease" }}
    >
      <div className={`mb-4 flex h-9 items-center gap-2 ${collapsed ? "justify-center" : "px-3"}`}>
        <PadlockGlyph size={20} color={BRAND_RED} />
        {!collapsed && <span className="text-[17px] font-bold">Kelvane</span>}
      </div>
      {LINKS.map((l) => (
        <SidebarLink key={l.to} to={l.to} end={l.to === "/"} label={t(l.key)} icon={l.icon} collapsed={collapsed} />
      ))}
      <div className="flex-1" />
      <SidebarLink to="/permissions" label={t("mnav.permissions")} icon={ICONS.permissions} collapsed={collapsed} />
      <button type="button" onClick={onSettings} title={collapsed ? t("nav.settings") : undefined} aria-label={collapsed ? t("nav.settings") : undefined} className={itemClass(false, collapsed)}>
        <Glyph d={ICONS.settings} />
        {!collapsed && <span>{t("nav.settings")}</span>}
      </button>
      <button
        type="button"
        onClick={openHelpPage}
        title={collapsed ? t("nav.help") : help}
        aria-label={collapsed ? t("nav.help") : undefined}
        className={itemClass(false, collapsed)}
      >
        <Glyph d={ICONS.help} />
        {!collapsed && <span>{t("nav.help")}</span>}
      </button>
      <HelpNotice />
      <SidebarLink to="/profile" label={t("title.profile")} icon={ICONS.profile} collapsed={collapsed} />
    </nav>
  );
}

export function roomResumeText(room: { status: string; pendingLeave: boolean; hasError: boolean }): string {
  const base = room.pendingLeave
    ? "Study room departure pending"
    : room.status === "active"
      ? "Study room in progress"
      : room.status === "ended"
        ? "Study room finished"
        : "Study room lobby";
  return room.hasError ? `${base} · Needs attention` : base;
}

export function RoomResumeBanner() {
  const room = useRoomResume();
  const { pathname } = useLocation();
  if (pathname === "/study-room" || !room) return null;
  return (
    <NavLink
      to="/study-room"
      className="fixed z-40 flex items-center gap-2 rounded-full bg-white px-4 py-2 text-sm font-semibold shadow-lg"
      style={{ bottom: 20, right: 24, maxWidth: "calc(100vw - var(--kl-rail) - 48px)" }}
    >
      <span aria-hidden="true">◉</span>
      <span className="truncate">{roomResumeText(room)}</span>
      <span style={{ color: BRAND_RED }}>Open room →</span>
    </NavLink>
  );
}

type BannerChoice = { text: DictionaryKey; button: DictionaryKey; action: "approve" | "install" | "permissions" } | null;

// Which health banner shows, if any.
export function healthBanner(h: Pick<HelperHealth, "down" | "notInstalled" | "approval">): BannerChoice {
  if (h.notInstalled && h.approval === "requires-approval") {
    return { text: "mshell.engine_approval", button: "mshell.approve_now", action: "approve" };
  }
  if (h.notInstalled) return { text: "mshell.engine_missing", button: "mshell.fix_now", action: "install" };
  if (h.down) return { text: "mshell.engine_down", button: "mshell.how_to_fix", action: "permissions" };
  return null;
}

function Band({ tone, role, children }: { tone: "red" | "amber"; role: "alert" | "status"; children: ReactNode }) {
  const colours = tone === "red" ? "bg-[#fdecea] text-[#8f2314]" : "bg-[#fff4db] text-[#7a5200]";
  return (
    <div role={role} className={`mx-3 mb-2 flex flex-wrap items-center gap-3 rounded-xl px-4 py-2.5 text-[13.5px] font-medium ${colours}`}>
      {children}
    </div>
  );
}

export function HealthOrOfflineBanner({ health, offline, openPermissions }: { health: HelperHealth; offline: boolean; openPermissions: () => void }) {
  const t = useTranslate();
  const banner = healthBanner(health);
  const [settingsNotice, setSettingsNotice] = useState<string | null>(null);
  if (banner) {
    const act = () => {
      if (banner.action === "approve") void openLoginItemsSettings().then(setSettingsNotice);
      else if (banner.action === "install") void installHelper();
      else openPermissions();
    };
    return (
      <Band tone="red" role="alert">
        <Glyph d="M10 3l8 14H2zM10 8.5v3.5M10 14.5v.1" />
        <span className="flex-1">{t(banner.text)}</span>
        <button type="button" onClick={act} className="rounded-full bg-white px-3 py-1 text-[13px] font-semibold text-[#8f2314] shadow-sm">
          {t(banner.button)}
        </button>
        {banner.action === "approve" && settingsNotice && (
          <span role="status" data-testid="settings-notice" className="basis-full text-[13px] font-normal">
            {settingsNotice}
          </span>
        )}
      </Band>
    );
  }
  if (!offline) return null;
  return (
    <Band tone="amber" role="status">
      <Glyph d="M2 7.5a12 12 0 0 1 16 0M5 10.5a7.5 7.5 0 0 1 10 0M8 13.5a3 3 0 0 1 4 0M10 16.5v.1M3 3l14 14" />
      <span className="flex-1">{t("mshell.offline")}</span>
    </Band>
  );
}
