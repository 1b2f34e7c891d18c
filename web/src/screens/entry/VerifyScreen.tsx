// The verification screen the gate shows for a signed-in account whose address is not confirmed.
import { DragStrip } from "../../ui/entry/frame";
import { ENTRY_BACKGROUND, ENTRY_FONT_STACK, ONBOARDING_PALETTE } from "../../ui/entry/kit";
import { VerifyCodeForm } from "../../ui/entry/VerifyCodeForm";

export function VerifyScreen({ email, onVerified, onExit }: { email: string | null; onVerified: () => void; onExit: () => void }) {
  return (
    <div
      style={{
        position: "fixed",
        inset: 0,
        background: ENTRY_BACKGROUND,
        fontFamily: ENTRY_FONT_STACK,
        color: ONBOARDING_PALETTE.ink,
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
        padding: 24,
      }}
    >
      <DragStrip />
      <div style={{ width: "100%", maxWidth: 470, padding: "34px 30px", borderRadius: 22, background: "#fff", boxShadow: "0 10px 40px rgba(26,23,20,0.08)" }}>
        <VerifyCodeForm email={email} onVerified={onVerified} onExit={onExit} />
      </div>
    </div>
  );
}
