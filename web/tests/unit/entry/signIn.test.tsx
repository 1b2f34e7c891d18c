import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { FakeNative } from "../../support/fakeNative";
import { insideProgram } from "../page";

async function mountSignIn(fake = new FakeNative()) {
  await insideProgram(fake);
  await import("../../../src/stores");
  const { SignInScreen } = await import("../../../src/screens/entry/SignInScreen");
  const { useAuth } = await import("../../../src/account/auth");
  render(<SignInScreen onCreateAccount={() => undefined} />);
  const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
  const submit = () => fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
  return { fake, type, submit, useAuth };
}

describe("SignInScreen", () => {
  it.each([
    ["", "pw"],
    ["   ", "pw"],
    ["a@example.com", ""],
  ])("a blank field (%j, %j) asks for both, without a command", async (email, password) => {
    const { fake, type, submit } = await mountSignIn();
    type("Email", email);
    type("Password", password);
    submit();
    expect((await screen.findByRole("alert")).textContent).toBe("Enter your email and password.");
    expect(fake.callsOf("auth_login")).toEqual([]);
  });

  it.each([
    ["network error: connection refused", "Couldn't reach Kelvane. Try again."],
    ["Invalid email or password", "Invalid email or password"],
    ["", "Something went wrong. Please try again."],
  ])("a refusal %j shows %j, and editing clears it", async (refusal, message) => {
    const fake = new FakeNative();
    fake.fail("auth_login", refusal);
    const { type, submit } = await mountSignIn(fake);
    type("Email", " a@example.com ");
    type("Password", "secret-pass");
    submit();
    expect((await screen.findByRole("alert")).textContent).toBe(message);
    expect(fake.callsOf("auth_login")).toEqual([{ email: "a@example.com", password: "secret-pass" }]);
    type("Password", "secret-pass2");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("an unverified account shows the verification card; verifying signs in; no password is stored", async () => {
    const fake = new FakeNative();
    fake.addUser({ id: "user-a", email: "a@example.com", password: "hunter2-secret", emailVerified: false });
    const { type, submit, useAuth } = await mountSignIn(fake);
    type("Email", "a@example.com");
    type("Password", "hunter2-secret");
    submit();
    expect(await screen.findByRole("heading", { name: "Check your email" })).toBeTruthy();
    expect(screen.getByText("We sent a 6-digit code to a@example.com.")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Digit 1 of 6"), { target: { value: "123456" } });
    await waitFor(() => expect(useAuth.getState().user?.id).toBe("user-a"));
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i)!;
      expect(localStorage.getItem(key), key).not.toContain("hunter2-secret");
    }
  });

  it("shows and hides the password with the labels of the current language", async () => {
    await mountSignIn();
    const password = screen.getByLabelText("Password") as HTMLInputElement;
    expect(password.type).toBe("password");
    fireEvent.click(screen.getByRole("button", { name: "Show password" }));
    expect(password.type).toBe("text");
    expect(screen.getByRole("button", { name: "Hide password" })).toBeTruthy();
  });

  it("names the language switch in the language it shows", async () => {
    await mountSignIn();
    expect(screen.getByRole("group", { name: "Language" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "FR Français" }));
    expect(await screen.findByRole("group", { name: "Langue" })).toBeTruthy();
    expect(screen.queryByRole("group", { name: "Language" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "EN English" }));
  });
});

describe("PasswordResetPanel", () => {
  async function openReset(fake = new FakeNative()) {
    const m = await mountSignIn(fake);
    m.type("Email", "  Someone@Example.COM ");
    fireEvent.click(screen.getByRole("button", { name: "Forgot your password?" }));
    const field = () => screen.getAllByLabelText("Email")[1] as HTMLInputElement;
    return { ...m, field, send: () => fireEvent.click(screen.getByRole("button", { name: "Send the link" })) };
  }

  it.each(["someone", "a@b", "a b@c.d", "@example.com", "a@.", "a@b.", "a@b@c.d"])("refuses %j as an address", async (address) => {
    const { fake, field, send } = await openReset();
    fireEvent.change(field(), { target: { value: address } });
    send();
    expect((await screen.findByRole("alert")).textContent).toBe("Enter a valid email address.");
    expect(fake.callsOf("auth_password_reset_request")).toEqual([]);
  });

  it.each([
    ["a success", null],
    ["an unknown address", "No account with this email"],
    ["a service failure", "Internal server error"],
  ])("%s looks the same: the confirmation", async (_name, refusal) => {
    const fake = new FakeNative();
    if (refusal) fake.fail("auth_password_reset_request", refusal);
    const { field, send } = await openReset(fake);
    expect(field().value).toBe("Someone@Example.COM");
    send();
    expect(await screen.findByText("If an account exists for this address, a reset link is on its way. Check your spam folder.")).toBeTruthy();
    expect(screen.getByText("Open the link on Kelvane to choose a new password.")).toBeTruthy();
    expect(fake.callsOf("auth_password_reset_request")).toEqual([{ email: "someone@example.com" }]);
  });

  it("a transport failure keeps the form for another try", async () => {
    const fake = new FakeNative();
    fake.fail("auth_password_reset_request", "network error: timeout");
    const { field, send } = await openReset(fake);
    send();
    expect((await screen.findByRole("alert")).textContent).toBe("Couldn't reach Kelvane — check your connection and try again.");
    expect(field()).toBeTruthy();
    fake.restore("auth_password_reset_request");
    send();
    expect(await screen.findByText("Open the link on Kelvane to choose a new password.")).toBeTruthy();
  });
});
