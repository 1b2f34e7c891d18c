// Home: the ways into a focus while nothing blocks, and only the running owners (the carousel of the
// session screens) while something does. The start dialog, the editor, the preset dialogs, the invitation warning and the toasts can
// show over either view.
import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { useBlockingOwners } from "../../blocking/projection";
import { fill, useTranslate } from "../../dictionary";
import { minutesLeftToday } from "../../model/presets";
import type { Blocklist, Preset } from "../../model/records";
import { soundById } from "../../model/sounds";
import { hasTargets } from "../../model/targets";
import { useBlocklists } from "../../stores/blocklists";
import { useFocusSession, type SessionConfig } from "../../stores/focusSession";
import { useOnboarding } from "../../stores/onboarding";
import { usePresets } from "../../stores/presets";
import { useSchedules } from "../../stores/schedules";
import { blocklistLock, firstName } from "../../targets";
import { FeedbackCard } from "../../ui/feedback/FeedbackCard";
import { BlocklistEditor } from "../../ui/blocklist/BlocklistEditor";
import { NewPresetDialog } from "./presets/NewPresetDialog";
import { PresetPopover } from "./presets/PresetPopover";
import { OwnerCarousel } from "./session/OwnerCarousel";
import { useSoundCtx } from "../../ui/sounds/SoundProvider";
import { TutorialButton } from "../../ui/tutorial/Tutorial";
import { overlapText, presetOverlaps, sendInvitations, startPresetRun, type Invited } from "./homeStart";
import { BlocklistRow, FriendsLauncher, LOCK_TOAST_MS, PresetCard, STATUS_TOAST_MS, WeekSummaryCard } from "./parts";
import { StartFocusDialog } from "./StartFocusDialog";
import { Modal } from "../../ui/modal";
import { useTimedMessage } from "../../ui/useTimedMessage";

interface DialogState {
  open: boolean;
  preset: { preset: Preset; override: boolean } | null;
  initialMin: number | null;
}

interface EditorState {
  initial: Blocklist | null;
  fromDialog: boolean;
}

const CLOSED: DialogState = { open: false, preset: null, initialMin: null };

export function deletionText(name: string, usedBy: number): string {
  if (usedBy === 0) return `“${name}” deleted.`;
  return `“${name}” deleted — ${usedBy} scheduled ${usedBy === 1 ? "block" : "blocks"} used it and will now block nothing. Point them at another list.`;
}

export function startButtonLabel(lists: readonly Blocklist[]): string {
  if (lists.some(hasTargets)) return "Start Focus";
  return lists.length === 0 ? "Add a blocklist and start focus" : "Fill a blocklist and start focus";
}

export function HomeScreen() {
  const t = useTranslate();
  const startButton = useRef<HTMLButtonElement>(null);
  const navigate = useNavigate();
  const { owners, now } = useBlockingOwners();
  const activeSession = useFocusSession((s) => s.active);
  const lastCompleted = useFocusSession((s) => s.lastCompleted);
  // The session shown: the running one, else the one that just ran out, whose result stays until
  // the user leaves it.
  const shownSession = activeSession ?? lastCompleted;
  const lists = useBlocklists((s) => s.lists);
  const presets = usePresets((s) => s.presets);
  const displayName = useOnboarding((s) => s.answers.displayName);
  const player = useSoundCtx();

  const [dialog, setDialog] = useState<DialogState>(CLOSED);
  const [selected, setSelected] = useState(0);
  const [editor, setEditor] = useState<EditorState | null>(null);
  const [newPresetOpen, setNewPresetOpen] = useState(false);
  const [popover, setPopover] = useState<Preset | null>(null);
  const [confirm, setConfirm] = useState<{ preset: Preset; text: string } | null>(null);
  const [warning, setWarning] = useState<{ text: string; target: Invited } | null>(null);
  const [lockToast, showLock] = useTimedMessage(LOCK_TOAST_MS);
  const [statusToast, showStatus] = useTimedMessage(STATUS_TOAST_MS);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  // A deleted list must not leave the selection pointing past the end.
  useEffect(() => {
    if (selected >= lists.length && lists.length > 0) setSelected(lists.length - 1);
  }, [lists.length, selected]);

  const name = firstName(displayName);
  const title = name ? fill(t("home.hero_title"), { name }) : t("home.hero_title_anon");
  const soundName = soundById(player.sound)?.sound.name ?? "None";
  const showOwners = owners.length > 0 || shownSession !== null;

  const leaveSession = useCallback(() => {
    const store = useFocusSession.getState();
    store.stop();
    store.dismissCompleted();
  }, []);

  const openDialog = (preset: DialogState["preset"] = null, initialMin: number | null = null) => setDialog({ open: true, preset, initialMin });
  const closeDialog = useCallback(() => setDialog(CLOSED), []);

  const openEditor = (initial: Blocklist | null, fromDialog: boolean) => {
    if (initial) {
      const lock = blocklistLock(initial.id);
      if (lock.locked) {
        showLock(lock.reason);
        return;
      }
    }
    setEditor({ initial, fromDialog });
  };

  const onCreated = (record: Omit<Blocklist, "id">) => {
    const index = useBlocklists.getState().lists.length;
    useBlocklists.getState().add(record);
    setSelected(index);
    if (!editor?.fromDialog) openDialog();
  };

  const onSaved = (record: Omit<Blocklist, "id">) => {
    const id = editor?.initial?.id;
    if (!id) return;
    const lock = blocklistLock(id);
    if (lock.locked) {
      showLock(lock.reason);
      return;
    }
    useBlocklists.getState().update(id, record);
  };

  const onDelete = (list: Blocklist, armed: boolean): boolean => {
    const lock = blocklistLock(list.id);
    if (lock.locked) {
      showLock(lock.reason);
      return false;
    }
    if (!armed) return true;
    const usedBy = useSchedules.getState().events.filter((e) => e.bl === list.id).length;
    useBlocklists.getState().remove(list.id);
    showStatus(deletionText(list.name || "Untitled", usedBy));
    return false;
  };

  const invite = (target: Invited) => {
    setWarning(null);
    void sendInvitations(target).then((text) => {
      if (mounted.current) setWarning(text ? { text, target } : null);
    });
  };

  const onStart = async (config: SessionConfig) => {
    const ctx = dialog.preset;
    setDialog(CLOSED);
    setNewPresetOpen(false);
    if (ctx) {
      const run = startPresetRun(ctx.preset, config, ctx.override);
      if (run) invite(run);
      return;
    }
    if (!(await useFocusSession.getState().start(config))) return;
    const session = useFocusSession.getState().active;
    if (session) invite({ id: session.id, endsAt: session.endsAtMs, config: session.config });
  };

  const startNowInstead = (preset: Preset) => {
    setPopover(null);
    const now = Date.now();
    const overlaps = presetOverlaps(preset, now);
    if (overlaps.length === 0) {
      openDialog({ preset, override: false }, minutesLeftToday(preset, now));
      return;
    }
    setConfirm({ preset, text: overlapText(overlaps, useSchedules.getState().events) });
  };

  const mainStart = () => {
    if (lists.some(hasTargets)) openDialog();
    else openEditor(lists[0] ?? null, false);
  };

  return (
    <>
      {showOwners ? (
        <div className="flex flex-1 flex-col items-center p-8">
          <OwnerCarousel session={shownSession} owners={owners} now={now} onExit={leaveSession} />
        </div>
      ) : (
        <div className="flex flex-col gap-8 p-8" data-screen="Home">
          <section className="flex flex-col gap-4">
            <div className="flex items-center gap-3">
              <h1 className="text-3xl font-bold tracking-tight">{title}</h1>
              <TutorialButton id="home" />
            </div>
            <p className="opacity-70">{t("home.hero_subtitle")}</p>
            <div className="grid grid-cols-3 gap-4">
              <button ref={startButton} type="button" onClick={mainStart} className="rounded-3xl bg-neutral-900 p-5 text-left text-lg font-bold text-white">
                {startButtonLabel(lists)}
              </button>
              <FriendsLauncher />
              <button type="button" onClick={() => void navigate("/sounds")} className="flex flex-col items-start rounded-3xl bg-white p-5 text-left">
                <span className="font-bold">Focus Sound</span>
                <span className="text-sm opacity-70">{soundName}</span>
              </button>
            </div>
          </section>
          <div className="grid grid-cols-[2fr_1fr] gap-6">
            <div className="flex flex-col gap-8">
              <section className="flex flex-col gap-3" aria-label="My Blocklists">
                <div>
                  <h2 className="text-xl font-bold">My Blocklists</h2>
                  <p className="text-sm opacity-70">Bundles of apps and sites to block during a session.</p>
                </div>
                <ul className="flex flex-col gap-2">
                  {lists.map((list) => (
                    <BlocklistRow key={list.id} list={list} onEdit={() => openEditor(list, false)} onDelete={(armed) => onDelete(list, armed)} />
                  ))}
                </ul>
                <button type="button" className="self-start text-sm font-semibold underline" onClick={() => openEditor(null, false)}>
                  Add blocklist
                </button>
              </section>
              <section className="flex flex-col gap-3" aria-label="Famous Sessions">
                <div>
                  <h2 className="text-xl font-bold">Famous Sessions</h2>
                  <p className="text-sm opacity-70">Ready-made time windows — add one to your week, or start it now.</p>
                </div>
                <div className="grid grid-cols-3 gap-3">
                  {presets.map((p) => (
                    <PresetCard key={p.id} preset={p} onOpen={() => setPopover(p)} />
                  ))}
                  <button type="button" className="flex flex-col items-start gap-1 rounded-2xl border-2 border-dashed border-black/15 p-4 text-left" onClick={() => setNewPresetOpen(true)}>
                    <span className="font-semibold">New session</span>
                    <span className="text-sm opacity-70">Name it, set a time window.</span>
                  </button>
                </div>
              </section>
            </div>
            <div className="flex flex-col gap-6">
              <WeekSummaryCard />
              <FeedbackCard />
            </div>
          </div>
        </div>
      )}

      <StartFocusDialog
        open={dialog.open}
        onClose={closeDialog}
        lists={lists}
        selected={selected}
        onSelect={setSelected}
        sound={player.sound || "none"}
        onStart={(config) => void onStart(config)}
        initialMin={dialog.initialMin}
        presetMode={dialog.preset !== null}
        onOpenEditor={() => openEditor(null, true)}
        editorOpen={editor !== null}
        onAddDevice={() => {
          closeDialog();
          void navigate("/devices");
        }}
        returnFocus={() => startButton.current}
      />
      <BlocklistEditor
        open={editor !== null}
        initial={editor?.initial ?? null}
        zIndex={dialog.open ? 90 : 80}
        onClose={() => setEditor(null)}
        onCreate={onCreated}
        onSave={onSaved}
      />
      <NewPresetDialog open={newPresetOpen} onClose={() => setNewPresetOpen(false)} onCreated={(preset) => setPopover(preset)} />
      <PresetPopover preset={popover} onClose={() => setPopover(null)} onStartNow={startNowInstead} onStatus={showStatus} />

      {confirm && (
        <Modal onEscape={() => setConfirm(null)} className="z-50 bg-black/35">
          <div role="alertdialog" aria-modal="true" aria-label="This time is already taken" className="flex w-[440px] flex-col gap-4 rounded-3xl bg-white p-6 shadow-2xl">
            <h2 className="text-xl font-bold">This time is already taken</h2>
            <p className="text-sm opacity-80">{confirm.text}</p>
            <div className="flex justify-end gap-2">
              <button type="button" className="rounded-full px-4 py-2 font-semibold" onClick={() => setConfirm(null)}>
                Cancel
              </button>
              <button
                type="button"
                className="rounded-full bg-neutral-900 px-4 py-2 font-semibold text-white"
                onClick={() => {
                  const preset = confirm.preset;
                  setConfirm(null);
                  openDialog({ preset, override: true }, minutesLeftToday(preset, Date.now()));
                }}
              >
                Override for today
              </button>
            </div>
          </div>
        </Modal>
      )}

      {warning && (
        <div role="status" data-testid="invite-warning" className="fixed right-6 bottom-6 z-40 flex w-[380px] flex-col gap-3 rounded-2xl bg-white p-4 shadow-xl">
          <p className="text-sm">{warning.text}</p>
          <div className="flex justify-end gap-2">
            <button type="button" className="rounded-full px-3 py-1 text-sm font-semibold" onClick={() => setWarning(null)}>
              Dismiss
            </button>
            <button type="button" className="rounded-full bg-neutral-900 px-3 py-1 text-sm font-semibold text-white" onClick={() => invite(warning.target)}>
              Retry invitations
            </button>
          </div>
        </div>
      )}

      {(lockToast || statusToast) && (
        <div className="pointer-events-none fixed bottom-6 left-1/2 z-[95] flex -translate-x-1/2 flex-col items-center gap-2">
          {lockToast && (
            <p role="status" data-testid="lock-toast" className="rounded-full bg-neutral-900 px-4 py-2 text-sm text-white">
              <span aria-hidden="true">🔒 </span>
              {lockToast}
            </p>
          )}
          {statusToast && (
            <p role="status" data-testid="status-toast" className="rounded-full bg-neutral-900 px-4 py-2 text-sm text-white">
              {statusToast}
            </p>
          )}
        </div>
      )}
    </>
  );
}
