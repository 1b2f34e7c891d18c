// Places in the workspace that later screens fill: the settings dialog.

export function SettingsDialogSlot({ open, onClose }: { open: boolean; onClose: () => void }) {
  if (!open) return null;
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/30" onClick={onClose}>
      <div role="dialog" aria-modal="true" aria-label="Settings" className="rounded-2xl bg-white p-6 shadow-xl" onClick={(e) => e.stopPropagation()}>
        <h2 className="mb-2 text-lg font-bold">Settings</h2>
        <p className="mb-4 text-sm opacity-60">Settings arrive in a later version of Kelvane.</p>
        <button type="button" className="rounded-full border px-4 py-1 text-sm" onClick={onClose}>
          Close
        </button>
      </div>
    </div>
  );
}
