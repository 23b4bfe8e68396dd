// What the connect box reads from typed text: a computer's address, a help code or neither, and the
// one-time password form.
import { groupDigits } from "../shell/palette";

export { groupDigits };

// White space, no-break and thin spaces, hyphens and dashes, and full stops may split the digits.
export const SEPARATORS = /[\s\u00a0\u2000-\u200b\u202f\u002d\u2010-\u2015.]/gu;

export type Typed = { kind: "address"; address: string } | { kind: "help"; code: string } | null;

// Nine digits starting 1-9 are an address; nine digits starting 0 are a help code.
export function parseTyped(text: string): Typed {
  const digits = text.replace(SEPARATORS, "");
  if (!/^\d{9}$/.test(digits)) return null;
  return digits[0] === "0" ? { kind: "help", code: digits } : { kind: "address", address: digits };
}

export const isAddress = (text: string): boolean => /^[1-9]\d{8}$/.test(text);
export const isHelpCode = (text: string): boolean => /^0\d{8}$/.test(text);

// Eight Latin letters, optionally 4 + 4 split by one space or hyphen: sent lower-cased and joined.
export function oneTimePassword(typed: string): string | null {
  const m = /^([A-Za-z]{4})[ -]?([A-Za-z]{4})$/.exec(typed);
  return m ? (m[1]! + m[2]!).toLowerCase() : null;
}

export interface Target {
  address: string;
  computerId?: string;
  name?: string;
}

export const targetKey = (t: Target): string => t.computerId ?? t.address;

// A target's name for texts: its name, else its address in groups of three digits.
export const targetName = (t: Target): string => t.name || groupDigits(t.address);
