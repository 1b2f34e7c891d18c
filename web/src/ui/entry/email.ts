// The address check of every entry form (the account step and the password reset): text, one "@",
// text, ".", text, with no blank and no second "@" anywhere.
export function isValidEmail(address: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(address);
}
