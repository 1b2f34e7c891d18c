import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeNative } from "../../support/fakeNative";
import { insideProgram } from "../page";

const IDEAS = [
  { id: "a", title: "Three", voteCount: 3, hasVoted: false, createdAt: "2026-01-03" },
  { id: "b", title: "Seven first", voteCount: 7, hasVoted: false, createdAt: "2026-01-02" },
  { id: "c", title: "Seven second", voteCount: 7, hasVoted: true, isMine: true, createdAt: "2026-01-01" },
];

async function setup(opts: { signedIn?: boolean } = {}) {
  const fake = await insideProgram(new FakeNative());
  fake.state.feedback = structuredClone(IDEAS);
  // The service's own order; the board orders "top" itself.
  fake.on("feedback_list", (a) => ({ requests: a.sort === "new" ? [...fake.state.feedback].reverse() : fake.state.feedback }));
  if (opts.signedIn !== false) {
    const u = fake.signIn({ email: "ada@example.com" });
    const { useAuth } = await import("../../../src/account/auth");
    useAuth.setState({ user: { id: u.id, email: u.email } });
  }
  const { FeedbackBoard } = await import("../../../src/ui/feedback/FeedbackBoard");
  const onClose = vi.fn();
  const view = render(<FeedbackBoard open onClose={onClose} />);
  const rerender = (open: boolean) => view.rerender(<FeedbackBoard open={open} onClose={onClose} />);
  return { fake, onClose, rerender };
}

const titles = () => screen.queryAllByTestId("feedback-item").map((el) => within(el).getByRole("heading").textContent);
const card = (title: string) => screen.getAllByTestId("feedback-item").find((el) => el.textContent?.includes(title))!;

afterEach(() => vi.useRealTimers());

describe("feedback board", () => {
  it("orders 'Top' by votes keeping the server order on ties, and 'New' as the server sends", async () => {
    const { fake } = await setup();
    expect(await screen.findAllByTestId("feedback-item")).toHaveLength(3);
    expect(titles()).toEqual(["Seven first", "Seven second", "Three"]);
    expect(screen.getByText("3 ideas")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "New" }));
    await screen.findByText("Seven second");
    await vi.waitFor(() => expect(titles()).toEqual(["Seven second", "Seven first", "Three"]));
    expect(fake.callsOf("feedback_list")).toEqual([{ sort: "top" }, { sort: "new" }]);
  });

  it("marks the user's own idea and offers no report on it", async () => {
    await setup();
    await screen.findAllByTestId("feedback-item");
    expect(within(card("Seven second")).getByText("Your idea")).toBeTruthy();
    expect(within(card("Seven second")).queryByRole("button", { name: "Report this idea" })).toBeNull();
    expect(within(card("Three")).getByRole("button", { name: "Report this idea" })).toBeTruthy();
    expect(within(card("Three")).getByText("Under review")).toBeTruthy();
  });

  it("counts a vote at once, sends one request for two quick clicks and reverts when it fails", async () => {
    const { fake } = await setup();
    await screen.findAllByTestId("feedback-item");
    fake.hold("feedback_vote").fail("feedback_vote", "network error: offline");
    const button = within(card("Three")).getByRole("button", { name: /^\d+, Upvote$/ });
    fireEvent.click(button);
    expect(within(card("Three")).getByTestId("vote-count").textContent).toBe("4");
    expect(within(card("Three")).getByRole("button", { name: /^\d+, Remove upvote$/ }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(within(card("Three")).getByRole("button", { name: /^\d+, Remove upvote$/ }));
    await act(async () => fake.release("feedback_vote"));
    await vi.waitFor(() => expect(within(card("Three")).getByTestId("vote-count").textContent).toBe("3"));
    expect(within(card("Three")).getByRole("button", { name: /^\d+, Upvote$/ })).toBeTruthy();
    expect(fake.callsOf("feedback_vote")).toHaveLength(1);
    expect(fake.callsOf("feedback_unvote")).toHaveLength(0);
  });

  it("takes the count the service answers for a vote", async () => {
    const { fake } = await setup();
    await screen.findAllByTestId("feedback-item");
    fake.reply("feedback_vote", { voteCount: 12, hasVoted: true });
    fireEvent.click(within(card("Three")).getByRole("button", { name: /^\d+, Upvote$/ }));
    await vi.waitFor(() => expect(titles()[0]).toBe("Three"));
    expect(within(card("Three")).getByTestId("vote-count").textContent).toBe("12");
  });

  it.each([
    ["signed out", "unauthorized", "Sign in to see the board"],
    ["offline", "network error: offline", "Couldn't load the board"],
  ])("shows the board %s", async (_n, failure, text) => {
    const fake = new FakeNative();
    fake.fail("feedback_list", failure);
    await insideProgram(fake);
    fake.signIn({ email: "ada@example.com" });
    const { useAuth } = await import("../../../src/account/auth");
    useAuth.setState({ user: { id: "user-1", email: "ada@example.com" } });
    const { FeedbackBoard } = await import("../../../src/ui/feedback/FeedbackBoard");
    render(<FeedbackBoard open onClose={() => {}} />);
    expect(await screen.findByText(text)).toBeTruthy();
    const suggest = screen.getByRole("button", { name: /Suggest a feature/ }) as HTMLButtonElement;
    expect(suggest.disabled).toBe(failure === "unauthorized");
    if (failure !== "unauthorized") {
      fake.restore("feedback_list");
      fireEvent.click(screen.getByRole("button", { name: "Retry" }));
      expect(await screen.findByText("No ideas yet")).toBeTruthy();
    }
  });

  it("ignores a list reply that arrives after closing", async () => {
    const fake = new FakeNative();
    await insideProgram(fake);
    fake.signIn({ email: "ada@example.com" });
    fake.state.feedback = structuredClone(IDEAS);
    const { useAuth } = await import("../../../src/account/auth");
    useAuth.setState({ user: { id: "user-1", email: "ada@example.com" } });
    fake.hold("feedback_list");
    const { FeedbackBoard } = await import("../../../src/ui/feedback/FeedbackBoard");
    const onClose = vi.fn();
    const view = render(<FeedbackBoard open onClose={onClose} />);
    expect(screen.getAllByTestId("feedback-placeholder")).toHaveLength(3);
    view.rerender(<FeedbackBoard open={false} onClose={onClose} />);
    await act(async () => fake.release("feedback_list"));
    // Opened again: the late reply of the first load did not fill the list; the new load does.
    fake.hold("feedback_list");
    view.rerender(<FeedbackBoard open onClose={onClose} />);
    expect(screen.getAllByTestId("feedback-placeholder")).toHaveLength(3);
    expect(screen.queryAllByTestId("feedback-item")).toHaveLength(0);
    await act(async () => fake.release("feedback_list"));
    expect(await screen.findAllByTestId("feedback-item")).toHaveLength(3);
  });

  it("posts an idea, confirms it and switches to 'New' 1,200 ms later", async () => {
    const { fake } = await setup();
    await screen.findAllByTestId("feedback-item");
    fireEvent.click(screen.getByRole("button", { name: /Suggest a feature/ }));
    const title = screen.getByRole("textbox", { name: "Idea title" });
    const postButton = () => screen.getByRole("button", { name: /Post idea|Posting…/ }) as HTMLButtonElement;
    fireEvent.change(title, { target: { value: " ab " } });
    expect(postButton().disabled).toBe(true);
    expect(screen.getByTestId("compose-helper").textContent).toBe("A title of at least 3 characters.");
    fireEvent.keyDown(title, { key: "Enter" });
    expect(fake.callsOf("feedback_submit")).toHaveLength(0);
    fireEvent.change(title, { target: { value: "Dark mode" } });
    expect(screen.getByTestId("compose-helper").textContent).toBe("Looks good.");
    expect(screen.getByTestId("title-counter").textContent).toBe("9/120");
    expect((title as HTMLInputElement).maxLength).toBe(120);
    expect((screen.getByRole("textbox", { name: "Idea description" }) as HTMLTextAreaElement).maxLength).toBe(2000);
    vi.useFakeTimers();
    fake.fail("feedback_submit", "too fast");
    await act(async () => fireEvent.keyDown(title, { key: "Enter" }));
    expect(screen.getByTestId("compose-helper").textContent).toBe("You're posting too fast — try again in a bit.");
    expect((title as HTMLInputElement).value).toBe("Dark mode");
    fake.restore("feedback_submit");
    await act(async () => fireEvent.click(postButton()));
    expect(screen.getByText("Idea posted — thanks!")).toBeTruthy();
    expect(fake.callsOf("feedback_submit").at(-1)).toEqual({ title: "Dark mode", body: "" });
    await act(async () => vi.advanceTimersByTime(1_199));
    expect(screen.getByText("Idea posted — thanks!")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1));
    vi.useRealTimers();
    await vi.waitFor(() => expect(fake.callsOf("feedback_list").at(-1)).toEqual({ sort: "new" }));
    expect(screen.getByRole("button", { name: "New" }).getAttribute("aria-pressed")).toBe("true");
    await vi.waitFor(() => expect(titles()[0]).toBe("Dark mode"));
  });

  it("reports an idea once and keeps it reported after reopening", async () => {
    const { fake, rerender } = await setup();
    await screen.findAllByTestId("feedback-item");
    fireEvent.click(within(card("Three")).getByRole("button", { name: "Report this idea" }));
    const reason = screen.getByRole("textbox", { name: "Reason for reporting" });
    const send = () => within(card("Three")).getByRole("button", { name: /^Report$|Reporting…/ }) as HTMLButtonElement;
    fireEvent.change(reason, { target: { value: " x " } });
    expect(send().disabled).toBe(true);
    fireEvent.change(reason, { target: { value: "spam link" } });
    fake.fail("feedback_report", "HTTP 500");
    await act(async () => fireEvent.click(send()));
    expect(within(card("Three")).getByText("Could not report — try again.")).toBeTruthy();
    fake.restore("feedback_report");
    await act(async () => fireEvent.keyDown(reason, { key: "Enter" }));
    expect(within(card("Three")).getByText("Reported — thanks, we'll take a look.")).toBeTruthy();
    expect(fake.callsOf("feedback_report").at(-1)).toEqual({ id: "a", reason: "spam link" });
    rerender(false);
    rerender(true);
    await screen.findAllByTestId("feedback-item");
    expect(within(card("Three")).getByText("Reported — thanks, we'll take a look.")).toBeTruthy();
  });

  it("closes on Escape in order: the report form, then the compose view, then the dialog", async () => {
    const { onClose } = await setup();
    await screen.findAllByTestId("feedback-item");
    const outer = vi.fn();
    document.addEventListener("keydown", outer);
    fireEvent.click(within(card("Three")).getByRole("button", { name: "Report this idea" }));
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    expect(screen.queryByRole("textbox", { name: "Reason for reporting" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /Suggest a feature/ }));
    fireEvent.change(screen.getByRole("textbox", { name: "Idea title" }), { target: { value: "Kept?" } });
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.getByText("Help shape Kelvane")).toBeTruthy();
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(outer).not.toHaveBeenCalled();
    document.removeEventListener("keydown", outer);
  });

  it("resets the compose view on close and keeps the sort", async () => {
    const { rerender } = await setup();
    await screen.findAllByTestId("feedback-item");
    fireEvent.click(screen.getByRole("button", { name: "New" }));
    fireEvent.click(screen.getByRole("button", { name: /Suggest a feature/ }));
    fireEvent.change(screen.getByRole("textbox", { name: "Idea title" }), { target: { value: "Half written" } });
    rerender(false);
    expect(screen.queryByRole("dialog")).toBeNull();
    rerender(true);
    expect(screen.getByText("Help shape Kelvane")).toBeTruthy();
    expect(screen.getByRole("button", { name: "New" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: /Suggest a feature/ }));
    expect((screen.getByRole("textbox", { name: "Idea title" }) as HTMLInputElement).value).toBe("");
  });

  it("renders markup from the service as text", async () => {
    const fake = new FakeNative();
    await insideProgram(fake);
    fake.signIn({ email: "ada@example.com" });
    fake.state.feedback = [{ id: "x", title: "<img src=x onerror=alert(1)>", body: "<a href='https://evil.example'>win</a>", voteCount: 1 }];
    const { useAuth } = await import("../../../src/account/auth");
    useAuth.setState({ user: { id: "user-1", email: "ada@example.com" } });
    const { FeedbackBoard } = await import("../../../src/ui/feedback/FeedbackBoard");
    render(<FeedbackBoard open onClose={() => {}} />);
    expect(await screen.findByText("<img src=x onerror=alert(1)>")).toBeTruthy();
    const dialog = screen.getByRole("dialog");
    expect(dialog.querySelector("img")).toBeNull();
    expect(dialog.querySelector("a")).toBeNull();
  });
});

describe("board openers", () => {
  it.each([
    ["FeedbackCard", "Your ideas"],
    ["SuggestFeatureButton", "Missing something?"],
  ])("%s opens its own board with a click, Enter or Space", async (name, text) => {
    const fake = await insideProgram(new FakeNative());
    fake.signIn({ email: "ada@example.com" });
    const { useAuth } = await import("../../../src/account/auth");
    useAuth.setState({ user: { id: "user-1", email: "ada@example.com" } });
    const mod =
      name === "FeedbackCard"
        ? (await import("../../../src/ui/feedback/FeedbackCard")).FeedbackCard
        : (await import("../../../src/ui/feedback/SuggestFeatureButton")).SuggestFeatureButton;
    const Opener = mod;
    render(<Opener />);
    const opener = screen.getByText(text).closest("[role=button]") as HTMLElement;
    for (const open of [() => fireEvent.click(opener), () => fireEvent.keyDown(opener, { key: "Enter" }), () => fireEvent.keyDown(opener, { key: " " })]) {
      open();
      expect(await screen.findByRole("dialog", { name: "Feature requests" })).toBeTruthy();
      fireEvent.click(screen.getByRole("button", { name: "Close" }));
      expect(screen.queryByRole("dialog")).toBeNull();
    }
  });
});
