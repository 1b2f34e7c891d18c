// What the permission screens need to know of the three macOS permissions: the notification
// answer, the background helper's state as one outcome, and the browsers still to consent. Every
// function answers a safe value and never rejects.
import { askNotificationPermission, defaultHelperStatus, readAutomation, readNotificationStatus } from "./commands";
import { inNativeShell, invokeCommand } from "./native";
import type { BrowserPermission, HelperStatus, NotificationStatus } from "./types";

export type HelperOutcome = "on" | "approval" | "failed" | "unavailable";

// A running helper counts as on even while macOS still wants the background item approved: it
// blocks now, and the approval is asked for elsewhere.
export function helperOutcomeOf(status: HelperStatus): HelperOutcome {
  if (status.running) return "on";
  if (status.approval === "requires-approval") return "approval";
  if (status.binaryFound) return "failed";
  return "unavailable";
}

function asNotificationPermission(answer: unknown): NotificationStatus {
  return answer === "granted" || answer === "denied" ? answer : "undetermined";
}

export async function requestNotificationPermission(): Promise<NotificationStatus> {
  try {
    return asNotificationPermission(await askNotificationPermission());
  } catch {
    return "undetermined";
  }
}

export async function readNotificationPermission(): Promise<NotificationStatus> {
  return asNotificationPermission(await readNotificationStatus());
}

// The shared helper wrappers answer a default status on failure, which would read "unavailable";
// a call that failed is a failure to report, so these classify it themselves.
async function helperOutcome(command: "helper_status" | "install_helper"): Promise<HelperOutcome> {
  if (!inNativeShell) return helperOutcomeOf(defaultHelperStatus());
  try {
    const status = await invokeCommand<HelperStatus | null>(command);
    if (!status || typeof status !== "object") return "failed";
    return helperOutcomeOf(status);
  } catch {
    return "failed";
  }
}

export function readHelperOutcome(): Promise<HelperOutcome> {
  return helperOutcome("helper_status");
}

export function installHelperOutcome(): Promise<HelperOutcome> {
  return helperOutcome("install_helper");
}

export function needsConsent(browser: BrowserPermission): boolean {
  return browser.installed === true && (browser.status === "undetermined" || browser.status === "denied");
}

export async function browsersNeedingConsent(): Promise<BrowserPermission[]> {
  return (await readAutomation()).filter(needsConsent);
}
