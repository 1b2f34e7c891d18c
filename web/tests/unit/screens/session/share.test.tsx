import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { drawShareCard, shareCardDate, type CardContext } from "../../../../src/screens/home/session/shareCard";
import { FakeNative } from "../../../support/fakeNative";
import { loadScreens, NOW } from "./harness";

// A 2D context that records what is drawn: texts with their font, colour and alignment, pictures.
function recorder() {
  const texts: Array<{ text: string; x: number; y: number; font: string; color: unknown; align: string }> = [];
  const pictures: number[][] = [];
  const transforms: number[][] = [];
  const ctx = {
    fillStyle: "" as unknown,
    strokeStyle: "" as unknown,
    lineWidth: 1,
    font: "",
    textAlign: "left",
    textBaseline: "alphabetic",
    setTransform: (...a: number[]) => transforms.push(a),
    fillText(text: string, x: number, y: number) {
      texts.push({ text, x, y, font: String(ctx.font), color: ctx.fillStyle, align: String(ctx.textAlign) });
    },
    measureText: (t: string) => ({ width: t.length * 10 }),
    drawImage: (_src: unknown, ...a: number[]) => pictures.push(a),
    createRadialGradient: () => ({ addColorStop() {} }),
  } as Record<string, unknown>;
  for (const name of ["clearRect", "beginPath", "closePath", "moveTo", "lineTo", "arc", "arcTo", "rect", "fill", "stroke", "fillRect", "save", "restore"]) {
    ctx[name] = () => undefined;
  }
  return { ctx: ctx as unknown as CardContext, texts, pictures, transforms };
}

describe("the share card", () => {
  it("draws every text of the card in its place, at three pixels per unit", () => {
    const r = recorder();
    drawShareCard(r.ctx, { focus: "1h 5m", blocked: 4, streak: 3, devices: "2", date: shareCardDate(NOW) }, { width: 100, height: 200, source: {} as CanvasImageSource });
    expect(r.transforms[0]).toEqual([3, 0, 0, 3, 0, 0]);
    const at = (text: string) => {
      const t = r.texts.find((x) => x.text === text)!;
      return [t.x, t.y, t.align, t.color];
    };
    expect(at("Kelvane")).toEqual([44, 29, "left", "#1a1714"]);
    expect(at("14 Jan 2026")).toEqual([280, 28, "right", "#8a8175"]);
    expect(at("You stayed focused for")).toEqual([151, 196, "center", "#8a8175"]);
    expect(at("1h 5m")).toEqual([151, 240, "center", "#1a1714"]);
    expect(r.texts.find((t) => t.text === "1h 5m")!.font).toMatch(/^600 42px 'Kelvane Emoji','Figtree'/);
    expect(at("4")).toEqual([65, 270, "center", "#1a1714"]);
    expect(at("3")).toEqual([159, 270, "center", "#1a1714"]);
    expect(at("2")).toEqual([237, 270, "center", "#1a1714"]);
    expect(["BLOCKED", "STREAK", "DEVICES"].map((l) => at(l).slice(0, 2))).toEqual([
      [65, 285],
      [151, 285],
      [237, 285],
    ]);
    expect(at("Lock in. Get more done.")).toEqual([151, 308, "center", "#b3aa9b"]);
    // 126 units high from y 44, centred, as wide as its aspect ratio makes it.
    expect(r.pictures).toEqual([[151 - 31.5, 44, 63, 126]]);
  });

  it("names the date with a short month", () => {
    expect(shareCardDate(new Date(2026, 11, 3, 23, 59).getTime())).toBe("3 Dec 2026");
  });
});

describe("the end of a session", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "Date"] });
    vi.setSystemTime(NOW);
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(() => recorder().ctx as unknown as CanvasRenderingContext2D);
    vi.spyOn(HTMLCanvasElement.prototype, "toDataURL").mockReturnValue("data:image/png;base64,iVBORw0KGgo=");
  });
  afterEach(() => {
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  async function complete(setup?: (f: FakeNative) => void) {
    const fake = new FakeNative();
    setup?.(fake);
    const m = await loadScreens(fake);
    const onHome = vi.fn();
    await m.mount(<m.SessionCompleteView minutes={65} name="Essay" blocked={4} streak={3} onHome={onHome} />);
    await act(async () => {});
    return { m, fake, onHome };
  }

  it("counts the account's devices, at least one", async () => {
    await complete((f) => {
      f.state.devices = [{ id: "1" }, { id: "2" }, { id: "3" }];
    });
    expect(screen.getByTestId("stat-Devices").textContent).toBe("3");
    expect(screen.getByTestId("complete-duration").textContent).toBe("1h 5m");
  });

  it("still says one device when the list cannot be read", async () => {
    await complete((f) => f.fail("device_list", "network error: offline"));
    expect(screen.getByTestId("stat-Devices").textContent).toBe("1");
  });

  it("saves the card into Downloads, and says so for 1.9 s", async () => {
    const { fake } = await complete();
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Share your focus" })));
    const dialog = screen.getByRole("dialog", { name: "Share your focus" });
    const canvas = within(dialog).getByRole("img", { name: "Share card" }) as HTMLCanvasElement;
    expect([canvas.width, canvas.height]).toEqual([906, 990]);
    await act(async () => void fireEvent.click(within(dialog).getByRole("button", { name: "Save image" })));
    expect(fake.calls.filter((c) => c.command === "save_png").map((c) => c.args)).toEqual([
      { dataUrl: "data:image/png;base64,iVBORw0KGgo=", filename: "kelvane-focus.png" },
    ]);
    expect(within(dialog).getByRole("status").textContent).toBe("Saved to Downloads");
    await act(async () => void vi.advanceTimersByTime(1_900));
    expect(within(dialog).queryByRole("status")).toBeNull();
  });

  it("says when the image could not be saved or copied", async () => {
    await complete((f) => f.fail("save_png", "cannot save the image: No space left on device"));
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Share your focus" })));
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Save image" })));
    expect(screen.getByRole("status").textContent).toBe("Couldn't save the image");
    // jsdom, like a web view without an image clipboard, has no ClipboardItem.
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Copy" })));
    expect(screen.getByRole("status").textContent).toBe("Couldn't copy the image");
  });

  it("copies the card as a PNG where the clipboard takes images", async () => {
    const written: unknown[] = [];
    vi.stubGlobal("ClipboardItem", class {
      constructor(readonly items: Record<string, Blob>) {}
    });
    Object.defineProperty(navigator, "clipboard", { value: { write: async (items: unknown[]) => void written.push(...items) }, configurable: true });
    vi.spyOn(HTMLCanvasElement.prototype, "toBlob").mockImplementation((cb) => cb(new Blob(["png"], { type: "image/png" })));
    try {
      await complete();
      await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Share your focus" })));
      await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Copy" })));
      expect(screen.getByRole("status").textContent).toBe("Copied");
      expect(Object.keys((written[0] as { items: Record<string, Blob> }).items)).toEqual(["image/png"]);
    } finally {
      vi.unstubAllGlobals();
      delete (navigator as { clipboard?: unknown }).clipboard;
    }
  });

  it("closes the share dialog with Escape and goes home from the result", async () => {
    const { onHome } = await complete();
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Share your focus" })));
    await act(async () => void fireEvent.keyDown(window, { key: "Escape" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Back to home" })));
    expect(onHome).toHaveBeenCalledTimes(1);
  });
});
