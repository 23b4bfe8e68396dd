// Going on without an account: the choice of a person who has none, or whose account service is not
// there. The main window then hosts and connects by address only; the choice is kept on this device
// until the person signs in.
import { createContext, useContext } from "react";
import type { Me } from "./adaptor";

export const WITHOUT_ACCOUNT = "tervane.withoutAccount";

// Who the main window shows while nobody is signed in: no name and no address of an account.
export const NO_ACCOUNT: Me = { name: "", email: "", local: true };

type Store = Pick<Storage, "getItem" | "setItem" | "removeItem">;
const store = (): Store | null => (typeof localStorage === "undefined" ? null : localStorage);

export function chosenWithoutAccount(s: Store | null = store()): boolean {
  try {
    return s?.getItem(WITHOUT_ACCOUNT) === "true";
  } catch {
    return false;
  }
}

export function chooseWithoutAccount(on: boolean, s: Store | null = store()): void {
  try {
    if (on) s?.setItem(WITHOUT_ACCOUNT, "true");
    else s?.removeItem(WITHOUT_ACCOUNT);
  } catch {
    // A page without storage asks again on the next start.
  }
}

// The way to the sign-in while nobody is signed in: a function where an account service is set up,
// null where none is, and undefined while the program has not yet said which (then neither the way
// nor the statement that there is none is shown).
export type SignInWay = (() => void) | null | undefined;

// Inside the main frame while nobody is signed in: the way to the sign-in, for the places where a
// feature needs an account and says so (null while someone is signed in).
export interface NoAccountWay {
  signIn: SignInWay;
}
export const NoAccountContext = createContext<NoAccountWay | null>(null);
export const useNoAccount = (): NoAccountWay | null => useContext(NoAccountContext);
