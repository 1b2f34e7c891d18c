// The first screen of the page: the product, the interface language and the theme.
import { useEffect, useState, useSyncExternalStore } from "react";
import { inNativeShell } from "../../bridge/native";
import { currentLanguage, LANGUAGES, setLanguage, subscribeLanguage, useTranslate } from "../../dictionary";
import { readTheme, setTheme, type Theme } from "../../theme/theme";
import { noteFirstRender } from "../../testing/testHandle";

export function RootScreen() {
  const t = useTranslate();
  const language = useSyncExternalStore(subscribeLanguage, currentLanguage, currentLanguage);
  const [theme, setThemeState] = useState<Theme>(readTheme);
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    noteFirstRender();
    if (!inNativeShell) return;
    let live = true;
    import("../../bridge/shell/app")
      .then((app) => app.getVersion())
      .then(
        (v) => live && setVersion(v),
        () => undefined,
      );
    return () => {
      live = false;
    };
  }, []);

  const chooseTheme = (next: Theme) => {
    setTheme(next);
    setThemeState(next);
  };

  return (
    <div className="app-root flex h-full flex-col bg-[var(--color-paper)]">
      <header className="h-[52px] shrink-0" data-kelvane-drag-region />
      <main className="flex flex-1 flex-col items-center justify-center gap-6 p-8">
        <img src="/kelvane-mark.svg" alt="" width={96} height={96} />
        <h1 className="text-4xl font-bold tracking-tight">{t("home.hero_title_anon")}</h1>
        <div role="group" aria-label="Language" className="flex gap-2">
          {LANGUAGES.map((l) => (
            <button
              key={l.id}
              type="button"
              aria-pressed={language === l.id}
              className="rounded-full border px-4 py-1 aria-pressed:bg-[var(--color-ink)] aria-pressed:text-white"
              onClick={() => setLanguage(l.id)}
            >
              {l.label}
            </button>
          ))}
        </div>
        <div role="group" aria-label="Theme" className="flex gap-2">
          {(["light", "dark"] as const).map((th) => (
            <button
              key={th}
              type="button"
              aria-pressed={theme === th}
              className="rounded-full border px-4 py-1 capitalize aria-pressed:bg-[var(--color-ink)] aria-pressed:text-white"
              onClick={() => chooseTheme(th)}
            >
              {th}
            </button>
          ))}
        </div>
        <p className="text-sm opacity-70" data-testid="shell-status">
          {inNativeShell ? `Kelvane ${version ?? "…"}` : "Running outside the desktop program"}
        </p>
      </main>
    </div>
  );
}
