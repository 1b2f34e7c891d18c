import { screen, waitFor } from "@testing-library/react";
import { expect, it, vi } from "vitest";
import { FakeNative } from "../../support/fakeNative";
import { mountApp } from "./app";

// What the window shows when the page notes its first render (the cold-start figure reads it).
const shownAtFirstRender: (string | null)[] = [];
vi.mock("../../../src/testing/testHandle", async (original) => ({
  ...(await original<typeof import("../../../src/testing/testHandle")>()),
  noteFirstRender: () => shownAtFirstRender.push(document.querySelector("h1, h2, nav")?.textContent ?? null),
}));

it.each([
  ["a new installation opens on onboarding", false, "Hey, I’m Quorb."],
  ["a signed-in start opens on the workspace", true, null],
] as const)("%s, whole: the first render shows the screen (the workspace once its chunk is in)", async (_name, signedIn, text) => {
  shownAtFirstRender.length = 0;
  const fake = new FakeNative();
  if (signedIn) fake.signIn({ id: "user-a", email: "a@example.com" });
  await mountApp({ fake, lazy: true });
  // The chunk's modules load under the test runner, which takes a while.
  const wait = { timeout: 15_000 };
  if (signedIn) await screen.findByRole("navigation", { name: "Sidebar" }, wait);
  else await screen.findByRole("heading", { name: text! }, wait);
  await waitFor(() => expect(shownAtFirstRender.length).toBeGreaterThan(0));
  expect(shownAtFirstRender[0]).not.toBeNull();
  if (text) expect(shownAtFirstRender[0]).toContain(text);
});
