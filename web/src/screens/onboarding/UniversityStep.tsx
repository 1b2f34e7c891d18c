// "Select your university" — a search over the universities list, loaded when the step first shows.
import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { useTranslate } from "../../dictionary";
import { useOnboarding } from "../../stores/onboarding";
import { ONBOARDING_PALETTE, PrimaryButton, useDelayedCall } from "../../ui/entry/kit";
import { StepBody, TITLE_STYLE, useAdvanceOnce, type StepProps } from "./stepKit";
import { TIMING } from "./steps";
import { featuredIn, foldForSearch, loadUniversities, searchUniversities, type University } from "./universities";

export const UNIVERSITY_QUERY_MAX = 160;

type Selection = { n: string; c: string | null } | null;

export function UniversityStep({ active, onAdvance }: StepProps) {
  const t = useTranslate();
  const advance = useAdvanceOnce(active, onAdvance);
  const [list, setList] = useState<University[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [query, setQuery] = useState(() => useOnboarding.getState().answers.university ?? "");
  const [selected, setSelected] = useState<Selection>(() => {
    const u = useOnboarding.getState().answers.university;
    return u ? { n: u, c: null } : null;
  });
  const field = useRef<HTMLInputElement>(null);
  const listbox = useRef<HTMLDivElement>(null);
  const optionId = useId();

  useEffect(() => {
    let alive = true;
    loadUniversities().then(
      (l) => {
        if (alive) setList(l);
      },
      (e: unknown) => {
        console.warn("[onboarding] the universities list did not load:", e);
        if (alive) setFailed(true);
      },
    );
    return () => {
      alive = false;
    };
  }, []);

  // A stored university found in the list shows its country.
  useEffect(() => {
    if (!list || !selected || selected.c !== null) return;
    const found = list.find((u) => u.n === selected.n);
    if (found) setSelected({ n: found.n, c: found.c });
  }, [list, selected]);

  useDelayedCall(() => field.current?.focus(), active ? TIMING.fieldFocus : null);

  const trimmed = query.trim();
  const rows = useMemo<University[]>(() => {
    const l = list ?? [];
    if (trimmed === "") return featuredIn(l);
    return searchUniversities(l, trimmed);
  }, [list, trimmed]);
  const searching = foldForSearch(trimmed).length >= 2;
  const loading = list === null && !failed;

  const confirm = () => {
    if (!active || !selected) return;
    useOnboarding.getState().patch({ university: selected.n });
    advance();
  };

  const notListed = () => {
    if (!active) return;
    useOnboarding.getState().patch({ university: trimmed.length >= 2 ? trimmed : null });
    advance();
  };

  // The rows the list box shows.
  const shown = failed || (trimmed !== "" && !searching) || (searching && loading) ? [] : rows;
  const selectedAt = shown.findIndex((u) => selected?.n === u.n && (selected.c === null || selected.c === u.c));

  // The list box answers the keys of a list: the arrows, Home and End move the selection (which
  // scrolls into view), Enter takes it.
  const listKeys = (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      confirm();
      return;
    }
    if (shown.length === 0) return;
    const last = shown.length - 1;
    const to =
      e.key === "ArrowDown" ? (selectedAt < 0 ? 0 : Math.min(last, selectedAt + 1))
      : e.key === "ArrowUp" ? (selectedAt < 0 ? last : Math.max(0, selectedAt - 1))
      : e.key === "Home" ? 0
      : e.key === "End" ? last
      : null;
    if (to === null) return;
    e.preventDefault();
    setSelected({ n: shown[to].n, c: shown[to].c });
    document.getElementById(`${optionId}-${to}`)?.scrollIntoView({ block: "nearest" });
  };

  let box: ReactNode;
  // Without the list the step still works through "isn't listed".
  if (failed || (trimmed !== "" && !searching)) box = null;
  else if (searching && loading) box = <div style={{ padding: 14, color: ONBOARDING_PALETTE.muted }}>…</div>;
  else if (searching && rows.length === 0) box = <div style={{ padding: 14, color: ONBOARDING_PALETTE.muted }}>{t("onb.uni.none")}</div>;
  else
    box = rows.map((u, i) => {
      const on = selected?.n === u.n && (selected.c === null || selected.c === u.c);
      return (
        <div
          key={`${u.n}\u0000${u.c}`}
          id={`${optionId}-${i}`}
          role="option"
          aria-selected={on}
          onClick={() => setSelected({ n: u.n, c: u.c })}
          style={{
            padding: "9px 14px",
            borderRadius: 10,
            cursor: "pointer",
            textAlign: "left",
            background: on ? ONBOARDING_PALETTE.ink : "transparent",
            color: on ? "#fff" : ONBOARDING_PALETTE.ink,
          }}
        >
          <div style={{ fontWeight: 700, fontSize: 15 }}>{u.n}</div>
          <div style={{ fontSize: 12.5, opacity: 0.7 }}>{u.c}</div>
        </div>
      );
    });

  return (
    <StepBody gap={14}>
      <h1 style={{ ...TITLE_STYLE, fontSize: 30 }}>{t("onb.uni.title")}</h1>
      <div style={{ width: 460, display: "flex", flexDirection: "column", gap: 8 }}>
        <input
          ref={field}
          type="text"
          value={query}
          maxLength={UNIVERSITY_QUERY_MAX}
          placeholder={t("onb.uni.placeholder")}
          aria-label={t("onb.uni.placeholder")}
          onChange={(e) => {
            setQuery(e.target.value.slice(0, UNIVERSITY_QUERY_MAX));
            setSelected(null);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              confirm();
            } else if (e.key === "ArrowDown" && shown.length > 0) {
              // Down from the search goes into the list, on its first row (or the one selected).
              e.preventDefault();
              if (selectedAt < 0) setSelected({ n: shown[0].n, c: shown[0].c });
              listbox.current?.focus();
            }
          }}
          style={{
            height: 46,
            borderRadius: 12,
            border: `1.5px solid ${ONBOARDING_PALETTE.field}`,
            background: ONBOARDING_PALETTE.card,
            padding: "0 14px",
            fontSize: 16,
            outline: "none",
          }}
        />
        <div
          ref={listbox}
          role="listbox"
          aria-label={t("onb.uni.title")}
          tabIndex={shown.length > 0 ? 0 : -1}
          aria-activedescendant={selectedAt >= 0 ? `${optionId}-${selectedAt}` : undefined}
          onKeyDown={listKeys}
          style={{ maxHeight: 236, overflowY: "auto", background: ONBOARDING_PALETTE.card, borderRadius: 12, border: `1px solid ${ONBOARDING_PALETTE.line}` }}
        >
          {box}
        </div>
      </div>
      <PrimaryButton label={t("onb.continue")} onClick={confirm} disabled={!selected} width={240} />
      <button
        type="button"
        onClick={notListed}
        style={{ border: "none", background: "none", color: ONBOARDING_PALETTE.muted, textDecoration: "underline", fontSize: 14, cursor: "pointer" }}
      >
        {t("onb.uni.not_listed")}
      </button>
    </StepBody>
  );
}
