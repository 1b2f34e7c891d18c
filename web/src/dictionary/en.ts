// The English texts of the interface dictionary, in dictionary order (family by family).
export const en = {
  "auth.reset_open_web": "Open the link on Kelvane to choose a new password.",

  "verify.sub": "We sent a 6-digit code to {email}.",
  "verify.digit_aria": "Digit {n} of 6",
  "verify.err_invalid": "Incorrect or expired code",
  "verify.err_exhausted": "Too many attempts — request a new code",
  "verify.err_throttled": "Too many requests — wait a minute",
  "verify.err_network": "Couldn't reach Kelvane. Try again.",
  "verify.err_signed_out": "Your session ended. Sign in again to finish verifying.",
  "verify.err_generic": "Something went wrong. Please try again.",

  "onb.friend": "friend",
  "onb.intro.title": "Hey, I’m Quorb.",
  "onb.calc.line1": "{n} h × 365 days",
  "onb.plan.reclaim": "Reclaim ~{n} days / year",
  "onb.refused.title": "Kelvane is for {n} and over",
  "onb.refused.body": "Thanks for trying it out — come back when you’re {n}. Nothing you entered has been kept.",

  "monb.perm.dialog.title": "“Kelvane” Would Like to Send You Notifications",
  "monb.perm.browser.ask": "The first time you block a website, macOS will ask whether Kelvane may control {list}.",
  "monb.perm.your_browser": "your browser",
  "monb.perm.list_and": " and ",

  "home.hero_title": "Hey {name}, lock in",
  "home.hero_title_anon": "Lock in",

  "room.owner.badge": "Study Room",

  "mshell.engine_down": "Blocking isn't running — nothing is being blocked right now, whatever a session says.",
  "mshell.engine_missing": "Blocking isn't installed — sessions won't block anything until it is.",
  "mshell.engine_approval": "macOS is waiting for your OK to let Kelvane block in the background.",

  "set.updateready": "v{v} will install automatically.",
  "set.updatewait": "v{v} installs once your focus session ends.",
  "set.n.half": "Halfway nudge",

  "mset.signout_locked": "You can't sign out while a focus session is running — it ends on its own.",

  "delacct.type_label": "Type DELETE to confirm",
} as const satisfies Record<string, string>;

export type DictionaryKey = keyof typeof en;
