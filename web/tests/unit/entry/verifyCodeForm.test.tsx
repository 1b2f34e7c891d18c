import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeNative } from "../../support/fakeNative";
import { insideProgram } from "../page";

afterEach(() => vi.useRealTimers());

async function mountForm(fake = new FakeNative(), props: { onExit?: () => void } = {}) {
  fake.signIn({ id: "user-a", email: "a@example.com", emailVerified: false });
  await insideProgram(fake);
  const { VerifyCodeForm } = await import("../../../src/ui/entry/VerifyCodeForm");
  const onVerified = vi.fn();
  render(<VerifyCodeForm email="a@example.com" onVerified={onVerified} {...props} />);
  const boxes = () => [1, 2, 3, 4, 5, 6].map((n) => screen.getByLabelText(`Digit ${n} of 6`) as HTMLInputElement);
  return { fake, onVerified, boxes };
}

const flush = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });

describe("VerifyCodeForm", () => {
  it.each([
    ["123456 pasted into the first box fills six boxes and submits once", 0, "123456", ["1", "2", "3", "4", "5", "6"], 1],
    ["12 34 fills four boxes", 0, "12 34", ["1", "2", "3", "4", "", ""], 0],
    ["a letter changes nothing", 0, "a", ["", "", "", "", "", ""], 0],
    ["digits from the fifth box stop at the sixth", 4, "987", ["", "", "", "", "9", "8"], 0],
  ] as const)("%s", async (_name, box, text, expected, submits) => {
    const { fake, boxes } = await mountForm();
    fireEvent.change(boxes()[box], { target: { value: text } });
    await flush();
    expect(boxes().map((b) => b.value)).toEqual(expected);
    expect(fake.callsOf("auth_verify_email")).toHaveLength(submits);
    if (submits) expect(fake.callsOf("auth_verify_email")[0]).toEqual({ code: "123456" });
  });

  it("asks nothing with five digits, even on Enter; the sixth digit submits and success calls onVerified", async () => {
    const { fake, boxes, onVerified } = await mountForm();
    fireEvent.change(boxes()[0], { target: { value: "12345" } });
    fireEvent.keyDown(boxes()[4], { key: "Enter" });
    await flush();
    expect(fake.callsOf("auth_verify_email")).toHaveLength(0);
    expect((screen.getByRole("button", { name: "Verify my email" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(boxes()[5], { target: { value: "6" } });
    await flush();
    expect(onVerified).toHaveBeenCalledTimes(1);
  });

  it("a code pasted into the second box spreads from there and submits once when all six are full", async () => {
    const { fake, boxes } = await mountForm();
    fireEvent.change(boxes()[0], { target: { value: "1" } });
    fireEvent.paste(boxes()[1], { clipboardData: { getData: () => "23456" } });
    await flush();
    expect(boxes().map((b) => b.value)).toEqual(["1", "2", "3", "4", "5", "6"]);
    expect(fake.callsOf("auth_verify_email")).toEqual([{ code: "123456" }]);
  });

  it("Backspace in an empty box clears and focuses the one before", async () => {
    const { boxes } = await mountForm();
    fireEvent.change(boxes()[0], { target: { value: "12" } });
    fireEvent.keyDown(boxes()[2], { key: "Backspace" });
    expect(boxes().map((b) => b.value)).toEqual(["1", "", "", "", "", ""]);
    expect(document.activeElement).toBe(boxes()[1]);
  });

  it.each([
    ["Incorrect or expired code", "Incorrect or expired code", "Nothing yet? Check your spam folder."],
    ["network error: offline", "Couldn't reach Kelvane. Try again.", "The code already in your inbox is still valid — no need to ask for another."],
    ["Too many requests", "Too many requests — wait a minute", "Nothing yet? Check your spam folder."],
    ["not_authenticated", "Your session ended. Sign in again to finish verifying.", "Nothing yet? Check your spam folder."],
    ["boom", "Something went wrong. Please try again.", "Nothing yet? Check your spam folder."],
  ])("a refusal %j shows %j", async (refusal, message, line) => {
    const fake = new FakeNative();
    fake.fail("auth_verify_email", refusal);
    const { boxes } = await mountForm(fake);
    fireEvent.change(boxes()[0], { target: { value: "111111" } });
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(message);
    expect(screen.getByText(line)).toBeTruthy();
    expect(boxes()[0].value).toBe("1");
  });

  it("too many attempts empties the boxes, focuses the first and highlights a new code", async () => {
    const fake = new FakeNative();
    fake.fail("auth_verify_email", "Too many attempts");
    const { boxes } = await mountForm(fake);
    fireEvent.change(boxes()[0], { target: { value: "111111" } });
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Too many attempts — request a new code");
    expect(boxes().map((b) => b.value)).toEqual(["", "", "", "", "", ""]);
    expect(document.activeElement).toBe(boxes()[0]);
  });

  it("counts the resend cooldown down, restarts it after a new code and after a throttled reply", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearInterval", "clearTimeout", "Date"] });
    const fake = new FakeNative();
    const { boxes } = await mountForm(fake);
    const resend = () => screen.getByRole("button", { name: /^Send a new code/ }) as HTMLButtonElement;
    expect(resend().textContent).toBe("Send a new code (60s)");
    expect(resend().disabled).toBe(true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(20_500);
    });
    expect(resend().textContent).toBe("Send a new code (40s)");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(40_000);
    });
    expect(resend().textContent).toBe("Send a new code");
    fireEvent.change(boxes()[0], { target: { value: "12" } });
    fireEvent.click(resend());
    await flush();
    expect(fake.callsOf("auth_verify_email_request")).toHaveLength(1);
    expect(screen.getByText("A new code is on its way.")).toBeTruthy();
    expect(boxes()[0].value).toBe("");
    expect(resend().textContent).toBe("Send a new code (60s)");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60_000);
    });
    fake.fail("auth_verify_email_request", "Too many requests");
    fireEvent.click(resend());
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Too many requests — wait a minute");
    expect(resend().textContent).toBe("Send a new code (60s)");
  });

  it("an address verified meanwhile reports success at once", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearInterval", "clearTimeout", "Date"] });
    const fake = new FakeNative();
    fake.reply("auth_verify_email_request", { alreadyVerified: true, email: "a@example.com" });
    const { onVerified } = await mountForm(fake);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60_000);
    });
    fireEvent.click(screen.getByRole("button", { name: "Send a new code" }));
    await flush();
    expect(onVerified).toHaveBeenCalledTimes(1);
  });
});
