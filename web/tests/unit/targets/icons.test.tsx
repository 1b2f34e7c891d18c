import { act, fireEvent, render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { insideProgram } from "../page";

async function load(faviconHost = "http://127.0.0.1:9") {
  const fake = await insideProgram();
  const bridge = { ...fake.bridge(), settings: { faviconHost } };
  Object.defineProperty(window, "__KELVANE__", { value: bridge, configurable: true });
  const kit = await import("../../../src/targets");
  return kit;
}

describe("SiteIcon", () => {
  it("asks the favicon host for the site and fades it in over a white tile once loaded", async () => {
    const { SiteIcon } = await load();
    const { container } = render(<SiteIcon domain="https://www.Example.com/x" />);
    const tile = container.querySelector<HTMLElement>("[data-site-icon]")!;
    const img = tile.querySelector("img")!;
    expect(img.getAttribute("src")).toBe("http://127.0.0.1:9/ip3/example.com.ico");
    expect(tile.textContent).toBe("E");
    expect(img.style.opacity).toBe("0");
    fireEvent.load(img);
    expect(img.style.opacity).toBe("1");
    expect(tile.style.background).toMatch(/#fff|rgb\(255, 255, 255\)/);
  });

  it("keeps the letter tile when the favicon fails, and asks again for another site", async () => {
    const { SiteIcon } = await load();
    const { container, rerender } = render(<SiteIcon domain="reddit.com" />);
    fireEvent.error(container.querySelector("img")!);
    expect(container.querySelector("img")).toBeNull();
    const tile = container.querySelector<HTMLElement>("[data-site-icon]")!;
    expect(tile.textContent).toBe("R");
    expect(tile.style.background).toMatch(/#f9e0c9|rgb\(249, 224, 201\)/);
    rerender(<SiteIcon domain="example.org" />);
    expect(container.querySelector("img")?.getAttribute("src")).toBe("http://127.0.0.1:9/ip3/example.org.ico");
  });

  it("asks nothing for an entry that names no host", async () => {
    const { SiteIcon } = await load();
    const { container } = render(<SiteIcon domain="localhost" label="Q" />);
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toBe("Q");
  });
});

describe("SiteIcon loads", () => {
  const asked = (container: HTMLElement) => [...container.querySelectorAll("img")].map((i) => i.getAttribute("src")!.replace(/^.*\/ip3\//, ""));
  const sites = ["a.example.com", "b.example.com", "c.example.com", "d.example.com", "e.example.com"];

  it("asks the favicon service for two pictures at a time, the next as one settles or its tile goes", async () => {
    const { SiteIcon } = await load();
    const { container, rerender } = render(
      <div>
        {sites.map((d) => (
          <SiteIcon key={d} domain={d} />
        ))}
      </div>,
    );
    expect(asked(container)).toEqual(["a.example.com.ico", "b.example.com.ico"]);
    fireEvent.load(container.querySelector('[data-site-icon="a.example.com"] img')!);
    expect(asked(container)).toEqual(["a.example.com.ico", "b.example.com.ico", "c.example.com.ico"]);
    fireEvent.error(container.querySelector('[data-site-icon="b.example.com"] img')!);
    expect(asked(container)).toEqual(["a.example.com.ico", "c.example.com.ico", "d.example.com.ico"]);
    // A tile that goes while it waits leaves the queue; one that goes while asking frees its slot.
    rerender(
      <div>
        {sites.filter((d) => d !== "d.example.com").map((d) => (
          <SiteIcon key={d} domain={d} />
        ))}
      </div>,
    );
    expect(asked(container)).toEqual(["a.example.com.ico", "c.example.com.ico", "e.example.com.ico"]);
  });

  it("gives a stalled picture's slot to the next tile after a while, and keeps asking for the stalled one", async () => {
    vi.useFakeTimers();
    try {
      const { SiteIcon, FAVICON_SLOT_MS } = await load();
      const { container } = render(
        <div>
          {sites.slice(0, 3).map((d) => (
            <SiteIcon key={d} domain={d} />
          ))}
        </div>,
      );
      expect(asked(container)).toHaveLength(2);
      await act(async () => {
        vi.advanceTimersByTime(FAVICON_SLOT_MS - 1);
      });
      expect(asked(container)).toHaveLength(2);
      await act(async () => {
        vi.advanceTimersByTime(1);
      });
      expect(asked(container)).toEqual(["a.example.com.ico", "b.example.com.ico", "c.example.com.ico"]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("ChipStack", () => {
  it("shows the first chips by kind and a bubble for the rest", async () => {
    const { ChipStack, appChip, siteChip } = await load();
    const chips = [
      appChip({ name: "Slack", icon: "data:image/png;base64,AAAA" }),
      appChip({ name: "Mail" }),
      siteChip("reddit.com"),
      ...["a.example.com", "b.example.com", "c.example.com", "d.example.com"].map(siteChip),
    ];
    const { container } = render(<ChipStack chips={chips} />);
    const row = container.firstElementChild!;
    expect(row.children).toHaveLength(6);
    expect(row.querySelector('[role="img"]')).not.toBeNull();
    expect(row.children[1].textContent).toBe("M");
    expect([...row.querySelectorAll("[data-site-icon]")].map((e) => e.getAttribute("data-site-icon"))).toEqual([
      "reddit.com",
      "a.example.com",
      "b.example.com",
    ]);
    expect(row.lastElementChild!.textContent).toBe("+2");
    const few = render(<ChipStack chips={chips.slice(0, 2)} max={2} />).container.firstElementChild!;
    expect(few.children).toHaveLength(2);
    expect(few.textContent).not.toContain("+");
  });
});
