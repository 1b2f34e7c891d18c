// The onboarding answers and the state of their submission.
import { registerAccountReset } from "../account/wipe";
import { setUnverifiedMarks } from "../account/auth";
import { DEFAULT_ANSWERS } from "../model/constants";
import type { OnboardingAnswers } from "../model/records";
import { newUuid } from "../model/uuid";
import { STORAGE_KEYS } from "../storage/keys";
import { migrateOnboardingV1 } from "./migrations";
import { createPersistedStore } from "./persisted";
import { readAnswers } from "../model/recordGuards";

export interface OnboardingData {
  answers: OnboardingAnswers;
  startedAt: number | null;
  submissionId: string | null;
  submitted: boolean;
  unverifiedUserId: string | null;
  pendingPush: boolean;
  // An age refusal: the minimum age the service named, the account it refused (deleted by the age
  // gate before it signs out) and whether that deletion went through. Kept across restarts, so that
  // a relaunch shows the refusal again rather than the refused account's workspace; cleared when
  // the gate is left.
  refusedMinAge: number | null;
  refusedUserId: string | null;
  refusalDeleted: boolean;
}

export interface OnboardingSnapshot {
  answers: OnboardingAnswers;
  startedAt: number | null;
  submissionId: string | null;
}

export interface OnboardingState extends OnboardingData {
  begin(): void;
  patch(answers: Partial<OnboardingAnswers>): void;
  markSubmitted(): void;
  markUnverified(userId: string): void;
  clearUnverified(): void;
  markPending(): void;
  reset(): void;
  // The answers forgotten, the refusal kept.
  refuse(minAge: number, userId: string | null): void;
  markRefusalDeleted(): void;
  snapshot(): OnboardingSnapshot;
  restore(snapshot: OnboardingSnapshot): void;
}

function defaults(): OnboardingData {
  return {
    answers: { ...DEFAULT_ANSWERS },
    startedAt: null,
    submissionId: null,
    submitted: false,
    unverifiedUserId: null,
    pendingPush: false,
    refusedMinAge: null,
    refusedUserId: null,
    refusalDeleted: false,
  };
}

migrateOnboardingV1();

export const useOnboarding = createPersistedStore<OnboardingData, OnboardingState>(
  STORAGE_KEYS.onboarding,
  {
    answers: { record: readAnswers },
    startedAt: "numberOrNull",
    submissionId: "textOrNull",
    submitted: "boolean",
    unverifiedUserId: "textOrNull",
    pendingPush: "boolean",
    refusedMinAge: "numberOrNull",
    refusedUserId: "textOrNull",
    refusalDeleted: "boolean",
  },
  (set, get) => ({
    ...defaults(),
    begin() {
      const s = get();
      if (s.startedAt !== null && s.submissionId !== null) return;
      set({ startedAt: Date.now(), submissionId: newUuid(), submitted: false, pendingPush: false });
    },
    patch(answers) {
      set({ answers: { ...get().answers, ...answers } });
    },
    markSubmitted() {
      set({ submitted: true, pendingPush: false });
    },
    markUnverified(userId) {
      set({ unverifiedUserId: userId });
    },
    clearUnverified() {
      set({ unverifiedUserId: null });
    },
    markPending() {
      set({ pendingPush: true });
    },
    reset() {
      set(defaults());
    },
    refuse(minAge, userId) {
      set({ ...defaults(), refusedMinAge: minAge, refusedUserId: userId });
    },
    markRefusalDeleted() {
      if (get().refusedMinAge !== null) set({ refusalDeleted: true });
    },
    snapshot() {
      const { answers, startedAt, submissionId } = get();
      return { answers, startedAt, submissionId };
    },
    restore(snapshot) {
      set({
        answers: snapshot.answers,
        startedAt: snapshot.startedAt,
        submissionId: snapshot.submissionId,
        submitted: false,
        pendingPush: false,
      });
    },
  }),
);

setUnverifiedMarks({
  markUnverified: (userId) => useOnboarding.getState().markUnverified(userId),
  clearUnverified: () => useOnboarding.getState().clearUnverified(),
});
registerAccountReset("onboarding", () => useOnboarding.getState().reset());
