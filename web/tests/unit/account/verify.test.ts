import { describe, expect, it } from "vitest";
import { insideProgram } from "../page";

describe("verification helpers", () => {
  it.each([
    ["network error: timed out", "network"],
    ["unauthorized", "signed-out"],
    ["Too many attempts: incorrect or expired code", "exhausted"],
    ["INCORRECT OR EXPIRED code", "invalid"],
    ["Too many requests", "throttled"],
    ["boom", "generic"],
    [new Error("too many attempts"), "exhausted"],
  ])("classifies %j as %s", async (error, kind) => {
    const { classifyVerifyError, VERIFY_ERROR_KEYS } = await import("../../../src/account/verify");
    const k = classifyVerifyError(error);
    expect(k).toBe(kind);
    expect(VERIFY_ERROR_KEYS[k]).toMatch(/^verify\.err_/);
  });

  it("normalises replies and the inputs it sends", async () => {
    const fake = await insideProgram();
    fake.signIn({ id: "user-a", email: "a@example.com" });
    fake.reply("auth_verify_email_request", { alreadyVerified: "yes", email: "a@example.com", expiresInMinutes: "15" });
    const v = await import("../../../src/account/verify");
    expect(await v.requestVerifyCode()).toEqual({ alreadyVerified: false, email: "a@example.com", expiresInMinutes: null });
    expect(await v.verifyCode(" 123456 ")).toEqual({ alreadyVerified: false, email: "a@example.com", expiresInMinutes: null });
    expect(fake.callsOf("auth_verify_email")).toEqual([{ code: "123456" }]);
    await v.sendPasswordReset("  Someone@Example.COM ");
    expect(fake.callsOf("auth_password_reset_request")).toEqual([{ email: "someone@example.com" }]);
  });
});
