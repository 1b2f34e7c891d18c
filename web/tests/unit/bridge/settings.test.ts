import { describe, expect, it } from "vitest";
import { insideProgram, outsideProgram } from "../page";

describe("page settings", () => {
  it("uses the program's values and the compiled defaults for anything missing", async () => {
    outsideProgram();
    let s = await import("../../../src/bridge/settings");
    expect(s.webUrl("/faq")).toBe("https://kelvane.app/faq");
    const fake = await insideProgram();
    const bridge = { ...fake.bridge(), settings: { webDomain: "focus.example.org", soundHost: "http://127.0.0.1:9" } };
    Object.defineProperty(window, "__KELVANE__", { value: bridge, configurable: true });
    s = await import("../../../src/bridge/settings");
    expect(s.webUrl("/help")).toBe("https://focus.example.org/help");
    expect(s.soundBase()).toBe("http://127.0.0.1:9/Sounds");
    expect(s.faviconUrl("example.com")).toBe(`https://${s.DEFAULT_PAGE_SETTINGS.faviconHost}/ip3/example.com.ico`);
  });
});
