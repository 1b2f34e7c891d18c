// A site's tile: its letter on the site's colours, with the favicon fading in over it once it has
// loaded. A favicon that fails is dropped and the letter stays. Favicons are asked for a few at a
// time (faviconSlots.ts).
import { useEffect, useState, type CSSProperties } from "react";
import { faviconUrl } from "../bridge/settings";
import { takeFaviconSlot } from "./faviconSlots";
import { siteIconDomain, siteTileColors, siteTileLetter } from "./kit";

export interface SiteIconProps {
  domain: string;
  label?: string | null;
  fontSize?: number;
  // Side in pixels; without it the tile fills its container.
  size?: number;
}

type Favicon = "loading" | "shown" | "failed";

export function SiteIcon({ domain, label, fontSize, size }: SiteIconProps) {
  const host = siteIconDomain(domain);
  // Keyed by host, so a tile handed another site starts over without the old one's outcome.
  const [outcome, setOutcome] = useState<{ host: string | null; favicon: Favicon }>({ host, favicon: "loading" });
  const favicon = outcome.host === host ? outcome.favicon : "loading";
  // The host whose picture may be asked for now, once a load slot is free; the slot goes back when
  // the picture settles or the tile goes.
  const [slot, setSlot] = useState<{ host: string; release: () => void } | null>(null);
  const wanted = host !== null && favicon === "loading";
  useEffect(() => {
    if (!wanted || host === null) return;
    const release = takeFaviconSlot(() => setSlot({ host, release: () => release() }));
    return release;
  }, [wanted, host]);
  const asking = slot !== null && slot.host === host;
  const settle = (next: Favicon) => {
    if (asking) slot.release();
    setOutcome({ host, favicon: next });
  };
  const colors = siteTileColors(domain);
  const shown = favicon === "shown";
  const box: CSSProperties = {
    position: "relative",
    width: size ?? "100%",
    height: size ?? "100%",
    borderRadius: "inherit",
    overflow: "hidden",
    display: "flex",
    alignItems: "center",
    justifyContent: "center",
    background: shown ? "#fff" : colors.bg,
    color: colors.fg,
    fontWeight: 700,
    fontSize: fontSize ?? (size ? Math.round(size * 0.45) : undefined),
    lineHeight: 1,
    userSelect: "none",
  };
  return (
    <span style={box} data-site-icon={host ?? ""}>
      <span aria-hidden={shown || undefined} style={{ visibility: shown ? "hidden" : "visible" }}>
        {siteTileLetter(domain, label)}
      </span>
      {host && favicon !== "failed" && (asking || shown) && (
        <img
          src={faviconUrl(host)}
          alt=""
          draggable={false}
          onLoad={() => settle("shown")}
          onError={() => settle("failed")}
          style={{
            position: "absolute",
            inset: "15%",
            width: "70%",
            height: "70%",
            objectFit: "contain",
            opacity: shown ? 1 : 0,
            transition: "opacity 0.18s ease",
          }}
        />
      )}
    </span>
  );
}
