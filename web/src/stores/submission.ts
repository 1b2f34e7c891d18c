// Sends onboarding answers that could not be sent when they were given. The onboarding submission
// fills this in; until then nothing is pending to send.
export async function pushPendingOnboarding(): Promise<void> {}
