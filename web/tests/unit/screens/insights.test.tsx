import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeNative } from "../../support/fakeNative";
import { insideProgram } from "../page";
import type { HistoryRecord } from "../../../src/model/records";

// Wednesday 14 January 2026, 15:00 in the tests' time zone.
const NOW = new Date(2026, 0, 14, 15, 0).getTime();

function rec(id: string, startedAt: number, minutes: number, completed = true): HistoryRecord {
  return { id, startedAt, endedAt: startedAt + minutes * 60_000, plannedMin: minutes, actualMin: minutes, completed };
}

async function mountInsights(fake: FakeNative, records: HistoryRecord[] = []) {
  await insideProgram(fake);
  const { useInsights } = await import("../../../src/stores/insights");
  useInsights.setState({ records });
  const { InsightsPage } = await import("../../../src/screens/insights/InsightsPage");
  render(<InsightsPage />);
  await act(async () => {});
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "Date"] });
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

describe("Insights", () => {
  it("reads an empty history and no blocks", async () => {
    await mountInsights(new FakeNative());
    const tiles = screen.getAllByTestId("insight-tile").map((t) => t.textContent);
    expect(tiles).toEqual(["0mfocused in the last 7 days", "0sessions in the last 7 days", "0day streak", "0%held to the end · last 7 days"]);
    const card = screen.getByTestId("blocks-card");
    expect(within(card).getByText("We've got your back")).toBeTruthy();
    expect(within(card).getByText("blocks caught")).toBeTruthy();
    expect(within(card).getByText(/No blocks caught yet/)).toBeTruthy();
    const history = screen.getByRole("region", { name: "Focus history" });
    for (const text of ["0m", "0", "sessions", "active days", "—"]) expect(within(history).getAllByText(text).length).toBeGreaterThan(0);
    expect(within(history).getByText("Your history starts with a session")).toBeTruthy();
    expect(within(history).getByText(/No saved sessions yet\./)).toBeTruthy();
    expect((within(history).getByRole("button", { name: "Next week" }) as HTMLButtonElement).disabled).toBe(true);
    expect(within(history).queryByRole("button", { name: "Go to oldest saved" })).toBeNull();
  });

  it("shows the blocks caught with the top six rows and refreshes every 5 s", async () => {
    const fake = new FakeNative();
    fake.state.blockStats = {
      updatedAtMs: 1,
      apps: { "com.apple.Safari": 3, "com.example.Chat": 1 },
      domains: { "example.com": 5, "a.org": 2, "b.org": 2, "c.org": 1, "d.org": 1 },
    };
    await mountInsights(fake);
    const card = screen.getByTestId("blocks-card");
    expect(within(card).getByTestId("blocks-total").textContent).toBe("15");
    expect(within(card).getByText("We had your back")).toBeTruthy();
    const rows = within(card).getAllByTestId("blocked-row").map((r) => r.textContent);
    expect(rows).toHaveLength(6);
    expect(rows.slice(0, 2)).toEqual(["Eexample.com5", "SSafari3"]);
    const calls = fake.callsOf("block_stats").length;
    fake.state.blockStats = { updatedAtMs: 2, apps: { "com.apple.Safari": 1 }, domains: {} };
    await act(async () => vi.advanceTimersByTime(5_000));
    expect(fake.callsOf("block_stats").length).toBe(calls + 1);
    expect(within(card).getByTestId("blocks-total").textContent).toBe("1");
    expect(within(card).getByText("block caught")).toBeTruthy();
  });

  it("pages through the history: the day's full heading, Load more, jumps and the date field", async () => {
    const day = Array.from({ length: 40 }, (_, i) => rec(`d${i}`, new Date(2026, 0, 13, 8).getTime() + i * 15 * 60_000, 10, i % 4 !== 0));
    const lastYear = rec("old", new Date(2025, 5, 2, 10).getTime(), 50);
    await mountInsights(new FakeNative(), [...day, lastYear]);
    const history = screen.getByRole("region", { name: "Focus history" });
    expect(within(history).getByTestId("history-title").textContent).toBe("Jan 12, 2026 – Jan 18, 2026");
    expect(within(history).getByText("This week · Monday to Sunday · Local dates")).toBeTruthy();
    expect(within(history).getByTestId("history-day-heading").textContent).toBe("Tuesday, Jan 13, 2026 · 40 sessions · 6h 40m");
    expect(within(history).getAllByTestId("history-record")).toHaveLength(30);
    expect(within(history).getByText("Showing 30 of 40 sessions")).toBeTruthy();
    expect(within(history).getByText("Average 10m · Longest 10m · 30 completed · 10 ended early")).toBeTruthy();
    fireEvent.click(within(history).getByRole("button", { name: "Load more sessions" }));
    expect(within(history).getAllByTestId("history-record")).toHaveLength(40);
    expect(within(history).queryByRole("button", { name: "Load more sessions" })).toBeNull();

    fireEvent.click(within(history).getByRole("button", { name: "1 year ago" }));
    expect(within(history).getByRole("button", { name: "Year" }).getAttribute("aria-pressed")).toBe("true");
    expect(within(history).getByTestId("history-title").textContent).toBe("2025");
    expect(within(history).getByText("Past period · Local dates")).toBeTruthy();
    expect(within(history).getAllByTestId("history-record")).toHaveLength(1);

    const field = within(history).getByLabelText("Go to date") as HTMLInputElement;
    for (const ignored of ["2025-02-30", "2026-01-15"]) {
      fireEvent.change(field, { target: { value: ignored } });
      expect(within(history).getByTestId("history-title").textContent).toBe("2025");
    }
    fireEvent.click(within(history).getByRole("button", { name: "Day" }));
    fireEvent.change(field, { target: { value: "2026-01-13" } });
    expect(within(history).getByTestId("history-title").textContent).toBe("Tuesday, Jan 13, 2026");
    fireEvent.click(within(history).getByRole("button", { name: "Go to oldest saved" }));
    expect(within(history).getByTestId("history-title").textContent).toBe("Monday, Jun 2, 2025");
    fireEvent.click(within(history).getByRole("button", { name: "Previous day" }));
    expect(within(history).getByText("Dates before the oldest saved session have no available history.")).toBeTruthy();
    expect(within(history).getByText("No saved sessions in this period")).toBeTruthy();
    fireEvent.click(within(history).getByRole("button", { name: "Today" }));
    expect(within(history).getByTestId("history-title").textContent).toBe("Wednesday, Jan 14, 2026");
  });
});
