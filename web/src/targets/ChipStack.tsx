// A row of overlapping round chips for a block list's targets, with a dark "+N" bubble for the rest.
import type { CSSProperties } from "react";
import type { TargetChip } from "../model/records";
import { SiteIcon } from "./SiteIcon";

export interface ChipStackProps {
  chips: readonly TargetChip[];
  size?: number;
  ring?: string;
  moreFontSize?: number;
  letterFontSize?: number;
  max?: number;
  style?: CSSProperties;
}

export function ChipStack({ chips, size = 26, ring = "#fff", moreFontSize, letterFontSize, max = 5, style }: ChipStackProps) {
  const shown = chips.length > max ? chips.slice(0, max) : chips;
  const rest = chips.length - shown.length;
  const round = (i: number): CSSProperties => ({
    width: size,
    height: size,
    borderRadius: "50%",
    boxShadow: `0 0 0 2px ${ring}`,
    marginLeft: i === 0 ? 0 : -Math.round(size * 0.3),
    overflow: "hidden",
    flexShrink: 0,
    display: "flex",
    alignItems: "center",
    justifyContent: "center",
    position: "relative",
    zIndex: shown.length + 1 - i,
  });
  const letterSize = letterFontSize ?? Math.round(size * 0.45);
  return (
    <div style={{ display: "flex", alignItems: "center", ...style }}>
      {shown.map((chip, i) => (
        <span key={i} style={{ ...round(i), background: chip.hasIcon ? "#fff" : chip.domain ? undefined : chip.chipBg }}>
          {chip.hasIcon && chip.iconImgStyle ? (
            <span role="img" aria-label={chip.label || undefined} style={chip.iconImgStyle as CSSProperties} />
          ) : chip.domain ? (
            <SiteIcon domain={chip.domain} fontSize={letterSize} />
          ) : (
            <span style={{ color: chip.fg, fontWeight: 700, fontSize: letterSize, lineHeight: 1 }}>{chip.label || "?"}</span>
          )}
        </span>
      ))}
      {rest > 0 && (
        <span
          style={{
            ...round(shown.length),
            background: "#1a1714",
            color: "#fff",
            fontWeight: 700,
            fontSize: moreFontSize ?? Math.round(size * 0.38),
          }}
        >
          +{rest}
        </span>
      )}
    </div>
  );
}
