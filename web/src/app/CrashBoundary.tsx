// Catches a render failure anywhere below it and shows a way back instead of a blank window.
import { Component, type ErrorInfo, type ReactNode } from "react";

interface State {
  error: Error | null;
}

export class CrashBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: Error): State {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error("[crash]", error, info.componentStack);
  }

  render(): ReactNode {
    if (!this.state.error) return this.props.children;
    return (
      <div role="alert" className="flex h-full flex-col items-center justify-center gap-4 p-8 text-center">
        <h1 className="text-2xl font-semibold">Kelvane hit a problem</h1>
        <p className="max-w-md text-sm opacity-80">{this.state.error.message}</p>
        <button
          type="button"
          className="rounded-full bg-[var(--color-ink)] px-5 py-2 text-white"
          onClick={() => window.location.reload()}
        >
          Reload Kelvane
        </button>
      </div>
    );
  }
}
