// Every device signed in to the account, this Mac's registration, and removing a device (for this
// Mac: signing out here as well). This screen's texts are English only.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { useAuth } from "../../account/auth";
import { currentDeviceId, registerDevice, registrationStatus, subscribeRegistration } from "../../account/device";
import {
  deviceDescription,
  deviceShape,
  isCurrentDevice,
  isDeviceActive,
  lastSeenText,
  listDevices,
  removeDevice,
  type DeviceRecord,
  type DeviceShape,
} from "../../account/devices";
import { errorText } from "../../bridge/native";
import { translate } from "../../dictionary";
import { useNow } from "../../model/useNow";
import { DANGER_RED } from "../../ui/account/AlertDialog";
import { useSignOutLocked } from "../../ui/account/lock";
import { Modal } from "../../ui/modal";

const AMBER = "#d89b2c";
const GREEN = "#4a9d5b";
const GREY = "#b7b0a6";

export function devicesPill(state: { error: string | null; devices: readonly DeviceRecord[] | null }, now: number): { text: string; color: string } {
  if (state.error) return { text: "Could not reach the server", color: AMBER };
  if (!state.devices) return { text: "Loading…", color: GREEN };
  if (state.devices.length === 0) return { text: "No devices yet", color: GREEN };
  const idle = state.devices.filter((d) => !isDeviceActive(d, now)).length;
  if (idle === 0) return { text: "All devices active", color: GREEN };
  return { text: `${idle} ${idle === 1 ? "device" : "devices"} idle`, color: AMBER };
}

const deviceKey = (d: DeviceRecord) => d.deviceId || d.id;
const OPTIONS_BUTTON = '[data-menu-for] [aria-haspopup="menu"]';
// A device's options button: where the focus goes back from its menu and from its removal dialog,
// whose opener (an item of the menu) is gone by then.
const optionsButton = (key: string) =>
  [...document.querySelectorAll<HTMLElement>("[data-menu-for]")].find((el) => el.dataset.menuFor === key)?.querySelector<HTMLElement>('[aria-haspopup="menu"]') ?? null;
const deviceName = (d: DeviceRecord) => d.name || "Unnamed device";

const SHAPES: Record<DeviceShape, string> = {
  mac: "M5 6h14v9H5zM3 18h18",
  windows: "M4 5h16v10H4zM12 15v3M8 19h8",
  phone: "M8 3h8a1.5 1.5 0 0 1 1.5 1.5v15A1.5 1.5 0 0 1 16 21H8a1.5 1.5 0 0 1-1.5-1.5v-15A1.5 1.5 0 0 1 8 3zM11 18h2",
  pad: "M6 3h12a1.5 1.5 0 0 1 1.5 1.5v15A1.5 1.5 0 0 1 18 21H6a1.5 1.5 0 0 1-1.5-1.5v-15A1.5 1.5 0 0 1 6 3zM11 18h2",
};

// The items of a menu the arrow keys move between: those that can take the focus.
const menuItems = (menu: HTMLElement) => [...menu.querySelectorAll<HTMLElement>('[role="menuitem"]')].filter((el) => !(el as HTMLButtonElement).disabled);

function ShapeGlyph({ shape }: { shape: DeviceShape }) {
  return (
    <svg width="26" height="26" viewBox="0 0 24 24" aria-hidden="true" data-shape={shape} fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round">
      <path d={SHAPES[shape]} />
    </svg>
  );
}

export function DevicesPage() {
  const now = useNow(30_000);
  const locked = useSignOutLocked();
  const registration = useSyncExternalStore(subscribeRegistration, registrationStatus, registrationStatus);
  const [devices, setDevices] = useState<DeviceRecord[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [retrying, setRetrying] = useState(false);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const [target, setTarget] = useState<DeviceRecord | null>(null);
  const [removing, setRemoving] = useState(false);
  const mounted = useRef(true);
  const thisMac = currentDeviceId();

  const load = useCallback(async () => {
    try {
      const list = await listDevices();
      if (!mounted.current) return;
      setDevices(list);
      setError(null);
    } catch (e) {
      if (mounted.current) setError(errorText(e) || "Could not load your devices");
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void load();
    const onFocus = () => void load();
    window.addEventListener("focus", onFocus);
    return () => {
      mounted.current = false;
      window.removeEventListener("focus", onFocus);
    };
  }, [load]);

  // One menu at a time; a click anywhere else closes it.
  useEffect(() => {
    if (menuFor === null) return;
    const close = (e: MouseEvent) => {
      const inside = (e.target as Element | null)?.closest?.(`[data-menu-for="${CSS.escape(menuFor)}"]`);
      if (!inside) setMenuFor(null);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [menuFor]);

  const retryRegistration = async () => {
    setRetrying(true);
    try {
      await registerDevice();
      await load();
    } finally {
      if (mounted.current) setRetrying(false);
    }
  };

  const confirmRemoval = async () => {
    const device = target;
    if (!device?.deviceId || removing) return;
    const current = isCurrentDevice(device, thisMac);
    if (current && locked) {
      setTarget(null);
      return;
    }
    setRemoving(true);
    try {
      await removeDevice(device.deviceId);
      setTarget(null);
      // The record is gone already: signing out is all that is left for this Mac.
      if (current) await useAuth.getState().signOut();
      else await load();
    } catch (e) {
      const text = errorText(e);
      setError(text.includes("hard_lock_active") ? translate("mset.signout_locked") : text || "Could not remove that device");
      setTarget(null);
    } finally {
      if (mounted.current) setRemoving(false);
    }
  };

  const pill = devicesPill({ error, devices }, now);
  const loading = devices === null && error === null;

  return (
    <section className="flex flex-1 flex-col gap-4 p-8" data-screen="Devices">
      <div className="flex flex-wrap items-center gap-3">
        <div className="min-w-0 flex-1">
          <h1 className="text-3xl font-bold tracking-tight">Devices</h1>
          <p className="mt-1 text-[14px] text-black/55">Everywhere you focus, locked in sync.</p>
        </div>
        <span role="status" className="flex items-center gap-2 rounded-full bg-white px-3 py-1.5 text-[13px] font-semibold shadow-sm">
          <span aria-hidden="true" data-color={pill.color} className="h-2 w-2 rounded-full" style={{ background: pill.color }} />
          {pill.text}
        </span>
      </div>

      {registration.status === "failed" && (
        <div role="alert" className="flex items-start gap-3 rounded-xl bg-[#fff4db] px-4 py-3 text-[13.5px] text-[#7a5200]">
          <div className="flex-1">
            <p className="font-semibold">This Mac isn't registered</p>
            <p className="mt-0.5">
              {"It won't appear in the list below, and its activity won't reach your other devices. Blocking on this Mac is unaffected. "}
              {registration.error}
            </p>
          </div>
          <button type="button" disabled={retrying} onClick={() => void retryRegistration()} className="kl-btn shrink-0 rounded-full bg-white px-3 py-1 font-semibold shadow-sm disabled:opacity-70">
            {retrying ? "Retrying…" : "Try again"}
          </button>
        </div>
      )}

      <p className="text-[13.5px] text-black/60">Every device signed in to your account. Install Kelvane and sign in — it shows up here on its own.</p>

      {error !== null && (
        <div role="alert" className="flex items-start gap-3 rounded-xl bg-[#fdecea] px-4 py-3 text-[13.5px] text-[#8f2314]">
          <div className="flex-1">
            <p className="font-semibold">Couldn’t load your devices</p>
            <p className="mt-0.5">{error}</p>
          </div>
          <button
            type="button"
            onClick={() => {
              setError(null);
              void load();
            }}
            className="kl-btn shrink-0 rounded-full bg-white px-3 py-1 font-semibold shadow-sm"
          >
            Try again
          </button>
        </div>
      )}

      {loading && (
        <div className="grid gap-3" style={{ gridTemplateColumns: "repeat(auto-fill, minmax(292px, 1fr))" }}>
          <div className="kl-skel h-[120px] rounded-2xl bg-black/[0.06]" />
          <div className="kl-skel h-[120px] rounded-2xl bg-black/[0.06]" />
        </div>
      )}
      {devices !== null && devices.length === 0 && error === null && (
        <div className="rounded-2xl bg-white px-6 py-8 text-center shadow-sm">
          <p className="text-[15px] font-semibold">No devices on this account yet</p>
          <p className="mt-1 text-[13px] text-black/55">Sign in to Kelvane on a Mac, PC or iPhone and it will appear here.</p>
        </div>
      )}
      {devices !== null && devices.length > 0 && (
        <div className="grid gap-3" style={{ gridTemplateColumns: "repeat(auto-fill, minmax(292px, 1fr))" }}>
          {devices.map((d) => (
            <DeviceCard
              key={deviceKey(d)}
              device={d}
              current={isCurrentDevice(d, thisMac)}
              now={now}
              locked={locked}
              menuOpen={menuFor === deviceKey(d)}
              onMenu={() => setMenuFor((m) => (m === deviceKey(d) ? null : deviceKey(d)))}
              onCloseMenu={(refocus) => {
                setMenuFor(null);
                if (refocus) optionsButton(deviceKey(d))?.focus();
              }}
              onRemove={() => {
                setMenuFor(null);
                setTarget(d);
              }}
            />
          ))}
        </div>
      )}

      {target && (
        <RemovalDialog
          device={target}
          current={isCurrentDevice(target, thisMac)}
          busy={removing}
          onCancel={() => !removing && setTarget(null)}
          onConfirm={() => void confirmRemoval()}
          returnFocus={() => optionsButton(deviceKey(target)) ?? document.querySelector<HTMLElement>(OPTIONS_BUTTON)}
        />
      )}
    </section>
  );
}

function DeviceCard({
  device,
  current,
  now,
  locked,
  menuOpen,
  onMenu,
  onCloseMenu,
  onRemove,
}: {
  device: DeviceRecord;
  current: boolean;
  now: number;
  locked: boolean;
  menuOpen: boolean;
  onMenu: () => void;
  onCloseMenu: (refocus: boolean) => void;
  onRemove: () => void;
}) {
  const menu = useRef<HTMLDivElement>(null);
  const menuId = `device-menu-${deviceKey(device)}`;
  // A menu that opens takes the focus onto its first item (the menu itself when none can take it).
  useEffect(() => {
    if (!menuOpen || !menu.current) return;
    (menuItems(menu.current)[0] ?? menu.current).focus();
  }, [menuOpen]);
  const onMenuKey = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    const items = menu.current ? menuItems(menu.current) : [];
    const at = items.indexOf(document.activeElement as HTMLElement);
    const to = (i: number) => {
      e.preventDefault();
      items[(i + items.length) % items.length]?.focus();
    };
    if (e.key === "ArrowDown") to(at + 1);
    else if (e.key === "ArrowUp") to(at < 0 ? -1 : at - 1);
    else if (e.key === "Home") to(0);
    else if (e.key === "End") to(-1);
    else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onCloseMenu(true);
    } else if (e.key === "Tab") onCloseMenu(false);
  };
  const name = deviceName(device);
  const active = isDeviceActive(device, now);
  const noId = !device.deviceId;
  const disabled = noId || (current && locked);
  const note = noId
    ? "This is an old record with no device id — it can’t be removed from here."
    : current && locked
      ? "Unpairing signs this Mac out, and you can’t sign out while a focus session is running."
      : current
        ? "Removes this Mac from your account and signs you out here."
        : null;
  return (
    <article className="dev-card relative flex flex-col gap-2 rounded-2xl bg-white p-4 shadow-sm" aria-label={name}>
      <div className="flex items-start gap-3">
        <span className="mt-0.5 text-black/70">
          <ShapeGlyph shape={deviceShape(device)} />
        </span>
        <div className="min-w-0 flex-1">
          <p className="flex items-center gap-2">
            <span className="truncate text-[15px] font-semibold" title={name}>
              {name}
            </span>
            {current && <span className="shrink-0 rounded-full bg-[#A42B1B]/10 px-2 py-0.5 text-[11px] font-bold text-[#A42B1B]">This Mac</span>}
          </p>
          <p className="truncate text-[12.5px] text-black/55">{deviceDescription(device)}</p>
        </div>
        <div className="relative" data-menu-for={deviceKey(device)}>
          <button
            type="button"
            aria-label={`Options for ${name}`}
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            aria-controls={menuOpen ? menuId : undefined}
            onClick={onMenu}
            onKeyDown={(e) => {
              if ((e.key === "ArrowDown" || e.key === "ArrowUp") && !menuOpen) {
                e.preventDefault();
                onMenu();
              }
            }}
            className="gear-btn flex h-8 w-8 items-center justify-center rounded-full text-black/50 hover:bg-black/5"
          >
            <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" fill="currentColor">
              <circle cx="3" cy="8" r="1.5" />
              <circle cx="8" cy="8" r="1.5" />
              <circle cx="13" cy="8" r="1.5" />
            </svg>
          </button>
          {menuOpen && (
            <div ref={menu} id={menuId} role="menu" aria-label={`Options for ${name}`} tabIndex={-1} onKeyDown={onMenuKey} className="absolute right-0 top-full z-20 mt-1 w-64 rounded-xl bg-white p-1.5 shadow-lg">
              <button
                type="button"
                role="menuitem"
                tabIndex={-1}
                disabled={disabled}
                onClick={onRemove}
                className="menu-item danger block w-full rounded-lg px-3 py-2 text-left text-[13.5px] font-semibold hover:bg-black/5 disabled:opacity-45"
                style={{ color: DANGER_RED }}
              >
                {current ? "Log out & unpair" : "Remove device"}
              </button>
              {note && <p className="px-3 pb-1.5 pt-1 text-[12px] leading-snug text-black/55">{note}</p>}
            </div>
          )}
        </div>
      </div>
      <p className="flex items-center gap-1.5 text-[12.5px] text-black/60">
        <span aria-hidden="true" className="h-2 w-2 rounded-full" style={{ background: active ? GREEN : GREY }} />
        {lastSeenText(device, now)}
      </p>
    </article>
  );
}

function RemovalDialog({
  device,
  current,
  busy,
  onCancel,
  onConfirm,
  returnFocus,
}: {
  device: DeviceRecord;
  current: boolean;
  busy: boolean;
  onCancel: () => void;
  onConfirm: () => void;
  returnFocus: () => HTMLElement | null;
}) {
  return (
    <Modal onEscape={onCancel} onBackdrop={onCancel} busy={busy} returnFocus={returnFocus} className="z-[60] bg-black/35 p-6">
      <div role="dialog" aria-modal="true" aria-label="Remove device" className="kl-rise w-[420px] max-w-full rounded-2xl bg-white p-6 shadow-2xl">
        <h2 className="mb-2 text-[18px] font-bold">{current ? "Log out & unpair this Mac?" : `Remove ${deviceName(device)}?`}</h2>
        <p className="text-[14px] leading-snug text-black/70">
          {current
            ? "It is removed from your account and you are signed out on this Mac. Your blocklists and focus history stay on the device; signing back in pairs it again."
            : "It disappears from your account. If Kelvane is still installed and signed in there, it will register itself again the next time it runs."}
        </p>
        <div className="mt-5 flex justify-end gap-2">
          <button type="button" autoFocus disabled={busy} onClick={onCancel} className="kl-btn rounded-full border border-black/15 px-4 py-2 text-[14px] font-semibold">
            Cancel
          </button>
          <button type="button" disabled={busy} onClick={onConfirm} className="kl-btn rounded-full px-4 py-2 text-[14px] font-semibold text-white disabled:opacity-70" style={{ background: DANGER_RED }}>
            {current ? (busy ? "Signing out…" : "Log out & unpair") : busy ? "Removing…" : "Remove"}
          </button>
        </div>
      </div>
    </Modal>
  );
}
