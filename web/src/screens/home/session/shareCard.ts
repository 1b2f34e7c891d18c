// The share card: 302 × 330 units drawn at three pixels per unit. Coordinates below are units and
// text positions are baselines.
import { ENTRY_FONT_STACK } from "../../../ui/entry/kit";

export const CARD_WIDTH = 302;
export const CARD_HEIGHT = 330;
export const CARD_SCALE = 3;
export const SHARE_FILE_NAME = "kelvane-focus.png";
export const MASCOT_PICTURE = "/peep-quorb.png";

const PAPER = "#efeae0";
const INK = "#1a1714";
const MUTED = "#8a8175";
const FAINT = "#b3aa9b";
const LINE = "rgba(26,23,20,0.12)";
const RED = "#a42b1b";
const SYSTEM_FONT = "-apple-system, BlinkMacSystemFont, 'Segoe UI', 'Helvetica Neue', Arial, sans-serif";

export interface ShareCardData {
  focus: string;
  blocked: number;
  streak: number;
  devices: string;
  date: string;
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

// "16 Dec 2026", in local time.
export function shareCardDate(ms: number): string {
  const d = new Date(ms);
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}`;
}

// The subset of a 2D context the card needs, so tests can record the drawing.
export type CardContext = Pick<
  CanvasRenderingContext2D,
  | "setTransform"
  | "clearRect"
  | "beginPath"
  | "closePath"
  | "moveTo"
  | "lineTo"
  | "arc"
  | "arcTo"
  | "rect"
  | "fill"
  | "stroke"
  | "fillRect"
  | "fillText"
  | "measureText"
  | "drawImage"
  | "createRadialGradient"
  | "save"
  | "restore"
> & {
  fillStyle: CanvasRenderingContext2D["fillStyle"];
  strokeStyle: CanvasRenderingContext2D["strokeStyle"];
  lineWidth: number;
  font: string;
  textAlign: CanvasTextAlign;
  textBaseline: CanvasTextBaseline;
};

function roundRect(ctx: CardContext, x: number, y: number, w: number, h: number, r: number): void {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

// A filled padlock whose box is `size` units square, its top-left corner at (x, y).
function padlock(ctx: CardContext, x: number, y: number, size: number, color: string): void {
  const u = size / 16;
  ctx.save();
  ctx.fillStyle = color;
  ctx.strokeStyle = color;
  ctx.lineWidth = 2 * u;
  ctx.beginPath();
  ctx.arc(x + 8 * u, y + 6.5 * u, 3.6 * u, Math.PI, 0);
  ctx.lineTo(x + 11.6 * u, y + 8 * u);
  ctx.moveTo(x + 4.4 * u, y + 6.5 * u);
  ctx.lineTo(x + 4.4 * u, y + 8 * u);
  ctx.stroke();
  roundRect(ctx, x + 2 * u, y + 7.5 * u, 12 * u, 8.5 * u, 2 * u);
  ctx.fill();
  ctx.restore();
}

function text(ctx: CardContext, value: string, x: number, y: number, font: string, color: string, align: CanvasTextAlign): void {
  ctx.font = font;
  ctx.fillStyle = color;
  ctx.textAlign = align;
  ctx.textBaseline = "alphabetic";
  ctx.fillText(value, x, y);
}

export function drawShareCard(ctx: CardContext, data: ShareCardData, picture?: { width: number; height: number; source: CanvasImageSource } | null): void {
  ctx.setTransform(CARD_SCALE, 0, 0, CARD_SCALE, 0, 0);
  ctx.clearRect(0, 0, CARD_WIDTH, CARD_HEIGHT);

  roundRect(ctx, 0.5, 0.5, 301, 329, 20);
  ctx.fillStyle = PAPER;
  ctx.fill();
  ctx.lineWidth = 1;
  ctx.strokeStyle = "rgba(26,23,20,0.08)";
  ctx.stroke();

  padlock(ctx, 22, 16, 16, RED);
  text(ctx, "Kelvane", 44, 29, `bold 14px ${SYSTEM_FONT}`, INK, "left");
  text(ctx, data.date, 280, 28, `600 11px ${SYSTEM_FONT}`, MUTED, "right");

  const glow = ctx.createRadialGradient(151, 102, 0, 151, 102, 62);
  glow.addColorStop(0, "rgba(164,43,27,0.12)");
  glow.addColorStop(1, "rgba(164,43,27,0)");
  ctx.fillStyle = glow;
  ctx.fillRect(89, 40, 124, 124);

  roundRect(ctx, 117, 162, 68, 10, 5);
  ctx.fillStyle = "rgba(26,23,20,0.10)";
  ctx.fill();

  if (picture && picture.width > 0 && picture.height > 0) {
    const h = 126;
    const w = (picture.width / picture.height) * h;
    ctx.drawImage(picture.source, 151 - w / 2, 44, w, h);
  }

  text(ctx, "You stayed focused for", 151, 196, `600 12.5px ${SYSTEM_FONT}`, MUTED, "center");
  text(ctx, data.focus, 151, 240, `600 42px ${ENTRY_FONT_STACK}`, INK, "center");

  const stats: Array<[string, string]> = [
    ["Blocked", String(data.blocked)],
    ["Streak", String(data.streak)],
    ["Devices", data.devices],
  ];
  stats.forEach(([label, value], i) => {
    const centre = 22 + 86 * i + 43;
    const valueFont = `bold 19px ${SYSTEM_FONT}`;
    if (label === "Streak") {
      ctx.font = valueFont;
      const width = ctx.measureText(value).width;
      const x = centre + 8;
      padlock(ctx, x - width / 2 - 16, 256, 13, RED);
      text(ctx, value, x, 270, valueFont, INK, "center");
    } else {
      text(ctx, value, centre, 270, valueFont, INK, "center");
    }
    text(ctx, label.toUpperCase(), centre, 285, `bold 9.5px ${SYSTEM_FONT}`, MUTED, "center");
  });

  ctx.strokeStyle = LINE;
  ctx.lineWidth = 1;
  for (const x of [108.5, 194.5]) {
    ctx.beginPath();
    ctx.moveTo(x, 250);
    ctx.lineTo(x, 280);
    ctx.stroke();
  }

  text(ctx, "Lock in. Get more done.", 151, 308, `600 11px ${SYSTEM_FONT}`, FAINT, "center");
}
