// Every store of the local data, created in this order when the page loads: the onboarding
// migration and its store; the block lists and their clean-ups; the schedule (which drops events
// of deleted lists when it migrates); the history; the preset runs; the presets.
import { useOnboarding } from "./onboarding";
import { useBlocklists } from "./blocklists";
import { useSchedules } from "./schedules";
import { useInsights } from "./insights";
import { useFocusRuns } from "./focusRuns";
import { usePresets } from "./presets";

export { useOnboarding, useBlocklists, useSchedules, useInsights, useFocusRuns, usePresets };

// The stores by name, as end-to-end tests reach them.
export const LOCAL_DATA_STORES = {
  onboarding: useOnboarding,
  blocklists: useBlocklists,
  schedules: useSchedules,
  insights: useInsights,
  focusRuns: useFocusRuns,
  presets: usePresets,
} as const;
