// The French texts of the interface dictionary: the same keys as the English ones, in the same
// order, in the familiar form of address.
import type { DictionaryKey } from "./en";

export const fr: Record<DictionaryKey, string> = {
  "auth.reset_open_web": "Ouvre le lien sur Kelvane pour choisir un nouveau mot de passe.",

  "verify.sub": "Nous avons envoyé un code à 6 chiffres à {email}.",
  "verify.digit_aria": "Chiffre {n} sur 6",
  "verify.err_invalid": "Code incorrect ou expiré",
  "verify.err_exhausted": "Trop d’essais — demande un nouveau code",
  "verify.err_throttled": "Trop de demandes — attends une minute",
  "verify.err_network": "Impossible de joindre Kelvane. Réessaie.",
  "verify.err_signed_out": "Ta session a pris fin. Reconnecte-toi pour terminer la vérification.",
  "verify.err_generic": "Un problème est survenu. Réessaie.",

  "onb.friend": "l’ami",
  "onb.intro.title": "Salut, moi c’est Quorb.",
  "onb.calc.line1": "{n} h × 365 jours",
  "onb.plan.reclaim": "~{n} jours récupérés / an",
  "onb.refused.title": "Kelvane est réservé aux {n} ans et plus",
  "onb.refused.body": "Merci d’avoir essayé — reviens quand tu auras {n} ans. Rien de ce que tu as saisi n’a été conservé.",

  "monb.perm.dialog.title": "« Kelvane » souhaite vous envoyer des notifications",
  "monb.perm.browser.ask": "La première fois que tu bloqueras un site, macOS demandera si Kelvane peut contrôler {list}.",
  "monb.perm.your_browser": "ton navigateur",
  "monb.perm.list_and": " et ",

  "home.hero_title": "Salut {name}, concentre-toi",
  "home.hero_title_anon": "Concentre-toi",

  "room.owner.badge": "Study Room",

  "mshell.engine_down": "Le blocage ne tourne pas — rien n’est bloqué en ce moment, quoi qu’en dise une session.",
  "mshell.engine_missing": "Le blocage n’est pas installé — les sessions ne bloqueront rien tant qu’il ne l’est pas.",
  "mshell.engine_approval": "macOS attend ton accord pour laisser Kelvane bloquer en arrière-plan.",

  "set.updateready": "La v{v} s’installera automatiquement.",
  "set.updatewait": "La v{v} s’installera à la fin de ta session.",
  "set.n.half": "Rappel à mi-parcours",

  "mset.signout_locked": "Impossible de te déconnecter pendant une session focus — elle se termine toute seule.",

  "delacct.type_label": "Écris DELETE pour confirmer",
};
