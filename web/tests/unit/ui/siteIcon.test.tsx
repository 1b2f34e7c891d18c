import { fireEvent, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { SiteIcon, siteIconDomain, siteTileColors } from "../../../src/ui/SiteIcon";

describe("site icon", () => {
  it.each([
    ["https://www.Example.com/path?q", "example.com"],
    ["  News.example.co.uk#top ", "news.example.co.uk"],
    ["git+ssh://host.example/x", "host.example"],
    ["localhost", null],
    ["exa mple.com", null],
    ["", null],
  ])("reads the host of %j as %j", (entry, host) => {
    expect(siteIconDomain(entry)).toBe(host);
  });

  it("gives known sites their pair and others one of seven by a hash of the entry", () => {
    expect(siteTileColors("https://www.youtube.com/watch")).toEqual(["#fbe1dd", "#c8544a"]);
    // h = 97 for "a": 97 mod 7 = 6.
    expect(siteTileColors("a")).toEqual(["#e6ddcb", "#6f6455"]);
    expect(siteTileColors("example.com")).toEqual(siteTileColors("example.com"));
  });

  it("shows the letter until the favicon loads, and keeps it when the favicon fails", () => {
    const { container, rerender } = render(<SiteIcon domain="example.com" />);
    const img = container.querySelector("img")!;
    expect(img.getAttribute("src")).toBe("https://icons.kelvane.app/ip3/example.com.ico");
    expect(container.textContent).toBe("E");
    fireEvent.error(img);
    expect(container.querySelector("img")).toBeNull();
    rerender(<SiteIcon domain="not a site" label="N" />);
    expect(container.textContent).toBe("N");
  });
});
