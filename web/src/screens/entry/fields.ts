// The field look of the entry screens: small-capital labels, an accent border and ring on focus.
import type { CSSProperties } from "react";
import { ONBOARDING_PALETTE } from "../../ui/entry/kit";

export const labelStyle: CSSProperties = {
  display: "flex",
  flexDirection: "column",
  gap: 6,
  fontSize: 11.5,
  fontWeight: 700,
  letterSpacing: "0.08em",
  textTransform: "uppercase",
  color: ONBOARDING_PALETTE.muted,
};

export function fieldStyle(focused: boolean): CSSProperties {
  return {
    height: 48,
    padding: "0 14px",
    borderRadius: 12,
    border: `1.5px solid ${focused ? ONBOARDING_PALETTE.accent : ONBOARDING_PALETTE.field}`,
    boxShadow: focused ? "0 0 0 4px rgba(200,64,47,0.14)" : "none",
    outline: "none",
    background: ONBOARDING_PALETTE.card,
    color: ONBOARDING_PALETTE.ink,
    fontSize: 15.5,
    fontWeight: 500,
    textTransform: "none",
    letterSpacing: "normal",
  };
}

export const textButtonStyle: CSSProperties = {
  border: "none",
  background: "none",
  padding: 0,
  cursor: "pointer",
  color: ONBOARDING_PALETTE.muted,
  fontSize: 13.5,
  fontWeight: 600,
};
