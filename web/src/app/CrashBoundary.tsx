// Catches a render failure anywhere below it and replaces the whole window by a way back. Nothing
// on this path writes to storage: every list survives, and blocking goes on in the helper.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { webUrl } from "../bridge/settings";

interface State {
  error: unknown;
  componentStack: string;
}

function describe(error: unknown): string {
  if (error instanceof Error) return error.stack || String(error);
  return String(error);
}

// Six lines: the product and the web view, the time, a blank, the error, a blank, the components.
export function crashDetails(error: unknown, componentStack: string, now: Date = new Date(), userAgent: string = navigator.userAgent): string {
  return [`Kelvane ${userAgent}`, now.toISOString(), "", describe(error), "", componentStack].join("\n");
}

export class CrashBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, componentStack: "" };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error ?? new Error("unknown render error") };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("[kelvane] render error", error, info.componentStack);
    this.setState({ componentStack: info.componentStack ?? "" });
  }

  private copy = () => {
    const text = crashDetails(this.state.error, this.state.componentStack);
    navigator.clipboard?.writeText(text).catch(() => undefined);
  };

  render(): ReactNode {
    if (!this.state.error) return this.props.children;
    const help = webUrl("/help");
    return (
      <div role="alert" style={{ position: "fixed", inset: 0, background: "#faf7f1", display: "flex", alignItems: "center", justifyContent: "center", padding: 24, overflowY: "auto", color: "#1a1714" }}>
        <div style={{ width: "100%", maxWidth: 520, background: "#fff", borderRadius: 20, padding: 32, boxShadow: "0 12px 40px rgba(26,23,20,0.08)" }}>
          <p style={{ margin: 0, fontSize: 12, fontWeight: 700, letterSpacing: "0.08em", textTransform: "uppercase", color: "#a72c1c" }}>Kelvane hit a problem</p>
          <h1 style={{ margin: "6px 0 10px", fontSize: 26, fontWeight: 800 }}>This screen stopped working</h1>
          <p style={{ margin: "0 0 16px", fontSize: 14.5, lineHeight: 1.5, color: "#4a443d" }}>
            Something in the interface broke. Nothing you saved is lost — your blocklists, schedules and history are stored on this Mac and were not touched.
          </p>
          <div style={{ display: "flex", gap: 12, padding: 14, borderRadius: 14, background: "#f3f0eb", marginBottom: 18 }}>
            <svg width="20" height="20" viewBox="0 0 20 20" aria-hidden="true" style={{ flexShrink: 0, marginTop: 2 }}>
              <path d="M6 9V6.5a4 4 0 0 1 8 0V9" fill="none" stroke="#1a1714" strokeWidth="2" strokeLinecap="round" />
              <rect x="3.5" y="9" width="13" height="9" rx="2.5" fill="#1a1714" />
            </svg>
            <div>
              <p style={{ margin: "0 0 4px", fontWeight: 700, fontSize: 14 }}>Your block is still running</p>
              <p style={{ margin: 0, fontSize: 13.5, lineHeight: 1.45, color: "#4a443d" }}>
                Blocking runs in a separate background process, so this error does not switch it off — and does not trap you either. Any session still ends at its normal time.
              </p>
            </div>
          </div>
          <div style={{ display: "flex", gap: 10, marginBottom: 16 }}>
            <button type="button" onClick={() => window.location.reload()} style={{ height: 42, padding: "0 20px", border: "none", borderRadius: 12, background: "#c8402f", color: "#fff", fontWeight: 600, cursor: "pointer" }}>
              Reload Kelvane
            </button>
            <button type="button" onClick={this.copy} style={{ height: 42, padding: "0 20px", borderRadius: 12, border: "1px solid #e7dcc9", background: "#fff", fontWeight: 600, cursor: "pointer" }}>
              Copy details
            </button>
          </div>
          <p style={{ margin: "0 0 14px", fontSize: 13, lineHeight: 1.5, color: "#6b645b" }}>
            If reloading lands you straight back here, quit Kelvane from the menu bar and open it again. Send us the copied details at <strong>{help}</strong>.
          </p>
          <details>
            <summary style={{ cursor: "pointer", fontSize: 13, fontWeight: 600 }}>Technical details</summary>
            <pre style={{ marginTop: 8, maxHeight: 200, overflow: "auto", fontSize: 12, background: "#f7f4ef", padding: 10, borderRadius: 8, whiteSpace: "pre-wrap" }}>
              {describe(this.state.error)}
            </pre>
          </details>
        </div>
      </div>
    );
  }
}
