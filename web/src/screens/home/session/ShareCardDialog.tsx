// "Share your focus": the card drawn on a canvas, saved into Downloads by the program or copied as
// an image. The card is drawn at once and again when the mascot has loaded.
import { useEffect, useRef } from "react";
import { invokeCommand } from "../../../bridge/native";
import { CARD_HEIGHT, CARD_SCALE, CARD_WIDTH, drawShareCard, MASCOT_PICTURE, SHARE_FILE_NAME, shareCardDate, type CardContext } from "./shareCard";
import { SessionDialog, primaryButton, secondaryButton } from "./parts";
import { useTimedMessage } from "../../../ui/useTimedMessage";
import { formatFocusDuration } from "./viewState";

export const SHARE_MESSAGE_MS = 1_900;

export interface ShareCardDialogProps {
  minutes: number;
  blocked: number;
  streak: number;
  devices: number;
  onClose: () => void;
}

function toPngBlob(canvas: HTMLCanvasElement): Promise<Blob> {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error("no image"))), "image/png");
  });
}

export function ShareCardDialog({ minutes, blocked, streak, devices, onClose }: ShareCardDialogProps) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [message, showMessage] = useTimedMessage(SHARE_MESSAGE_MS);

  useEffect(() => {
    const data = { focus: formatFocusDuration(minutes), blocked, streak, devices: String(devices), date: shareCardDate(Date.now()) };
    const draw = (picture?: HTMLImageElement) => {
      const ctx = canvas.current?.getContext("2d") as CardContext | null | undefined;
      if (!ctx) return;
      drawShareCard(ctx, data, picture ? { width: picture.naturalWidth, height: picture.naturalHeight, source: picture } : null);
    };
    draw();
    let live = true;
    const picture = new Image();
    picture.onload = () => {
      if (live) draw(picture);
    };
    picture.src = MASCOT_PICTURE;
    return () => {
      live = false;
      picture.onload = null;
    };
  }, [minutes, blocked, streak, devices]);

  async function save() {
    try {
      const dataUrl = canvas.current!.toDataURL("image/png");
      await invokeCommand("save_png", { dataUrl, filename: SHARE_FILE_NAME });
      showMessage("Saved to Downloads");
    } catch {
      showMessage("Couldn't save the image");
    }
  }

  async function copy() {
    try {
      // Web views without an image clipboard lack one of these; that is a failure to copy, not a crash.
      if (typeof ClipboardItem === "undefined" || !navigator.clipboard?.write) throw new Error("no image clipboard");
      const blob = await toPngBlob(canvas.current!);
      await navigator.clipboard.write([new ClipboardItem({ "image/png": blob })]);
      showMessage("Copied");
    } catch {
      showMessage("Couldn't copy the image");
    }
  }

  return (
    <SessionDialog label="Share your focus" onBackdrop={onClose} onEscape={onClose}>
      <div className="flex items-center justify-between">
        <h2 className="text-lg font-semibold">Share your focus</h2>
        <button type="button" aria-label="Close" className="px-2 text-xl opacity-70" onClick={onClose}>
          ×
        </button>
      </div>
      <canvas
        ref={canvas}
        width={CARD_WIDTH * CARD_SCALE}
        height={CARD_HEIGHT * CARD_SCALE}
        aria-label="Share card"
        role="img"
        style={{ width: CARD_WIDTH, height: CARD_HEIGHT }}
        className="self-center"
      />
      <div className="flex justify-center gap-2">
        <button type="button" className={primaryButton} onClick={() => void save()}>
          Save image
        </button>
        <button type="button" className={secondaryButton} onClick={() => void copy()}>
          Copy
        </button>
      </div>
      {message && (
        <p role="status" className="text-center text-sm">
          {message}
        </p>
      )}
    </SessionDialog>
  );
}
