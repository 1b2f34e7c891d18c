// Where Home mounts the block-list editor and the preset dialogs. Until those dialogs are part of
// the page, their buttons open nothing.
import type { Blocklist, Preset } from "../../model/records";

export interface EditorSlotProps {
  open: boolean;
  initial: Blocklist | null;
  zIndex: number;
  onClose: () => void;
  onCreate: (record: Omit<Blocklist, "id">) => void;
  onSave: (record: Omit<Blocklist, "id">) => void;
}

export function BlocklistEditorSlot(_props: EditorSlotProps) {
  return null;
}

export interface PresetSlotProps {
  newPresetOpen: boolean;
  onCloseNewPreset: () => void;
  popover: Preset | null;
  onClosePopover: () => void;
  onOpenPopover: (preset: Preset) => void;
  onStartNow: (preset: Preset) => void;
  onStatus: (text: string) => void;
}

export function PresetDialogsSlot(_props: PresetSlotProps) {
  return null;
}
