// The signed-in workspace: the frame, the routed screen, and for as long as it is mounted the main
// loop, the helper-health watcher and the automation watchdog.
import { useEffect, useState, type CSSProperties } from "react";
import { Outlet, useNavigate } from "react-router";
import { HealthOrOfflineBanner, RoomResumeBanner, Sidebar, TitleBar } from "./chrome";
import { useSessionLines } from "../blocking/focusEngine";
import { useAutomationWatchdog, useHelperHealth, useOffline } from "./health";
import { startMainLoop } from "./mainLoop";
import { useSidebarOpen } from "./sidebarFlag";
import { SoundProvider } from "../ui/sounds/SoundProvider";
import { SettingsDialog } from "../screens/settings/SettingsDialog";

export function WorkspaceLayout() {
  const navigate = useNavigate();
  const [sidebarOpen, toggleSidebar] = useSidebarOpen();
  const [settingsOpen, setSettingsOpen] = useState(false);
  const health = useHelperHealth();
  const offline = useOffline();
  const lines = useSessionLines();
  const openPermissions = () => void navigate("/permissions");

  useEffect(() => startMainLoop(), []);
  useAutomationWatchdog(openPermissions);

  return (
    <SoundProvider>
      <div
        className="app-root flex h-full flex-col bg-[var(--color-paper)]"
        style={{ "--kl-rail": sidebarOpen ? "256px" : "64px" } as CSSProperties}
      >
        {lines.preparing && (
          <p role="status" className="px-4 pt-2 text-[13px] opacity-70">
            Preparing focus protection…
          </p>
        )}
        {lines.error && (
          <p role="alert" data-testid="session-error" className="px-4 pt-2 text-[13px] font-medium text-[#a72c1c]">
            {lines.error}
          </p>
        )}
        <TitleBar sidebarOpen={sidebarOpen} onToggleSidebar={toggleSidebar} />
        <HealthOrOfflineBanner health={health} offline={offline} openPermissions={openPermissions} />
        <div className="flex min-h-0 flex-1">
          <Sidebar collapsed={!sidebarOpen} onSettings={() => setSettingsOpen(true)} />
          <main className="flex min-w-0 flex-1 flex-col overflow-y-auto">
            <Outlet />
          </main>
        </div>
        <SettingsDialog open={settingsOpen} onClose={() => setSettingsOpen(false)} />
        <RoomResumeBanner />
      </div>
    </SoundProvider>
  );
}

