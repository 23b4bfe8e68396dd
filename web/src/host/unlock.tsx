// The unlock of a permanent password that is stored but locked away with the system's password
// storage, where the person is offered it: the settings' row and the notice of a password tried
// meanwhile. The system unlocks with its own prompt; the person can close that prompt, and is then
// told so where they pressed.
import { useEffect, useRef, useState } from "react";
import { useStorageHealth } from "../account/storage";
import { useApp } from "../app/context";
import { useCloseToast, useToast } from "../app/Toasts";
import { PASSWORD_LOCKED_TRIED } from "../incoming/answer";
import { useHostStore } from "./shared";

// One unlock at a time for the whole page: a second press (the notice's while the row's prompt shows)
// waits for the one asked already, whose answer it then reads.
let unlocking: Promise<void> | null = null;

// Where reading the account failed as well, the banner's retry does it and reads the account again;
// otherwise the retry alone, and the engine's status says whether the permanent password is back in
// use. `unlock` answers whether it is still locked afterwards.
export function useUnlockPassword(): { unlocking: boolean; unlock(): Promise<boolean> } {
  const host = useHostStore();
  const health = useStorageHealth();
  const [busy, setBusy] = useState(false);
  const unlock = async () => {
    setBusy(true);
    try {
      if (!health.failed && !unlocking) unlocking = host.unlockStorage().finally(() => (unlocking = null));
      const worked = health.failed ? await health.retry() : (await unlocking, true);
      return !worked || host.settings?.locked === true;
    } finally {
      setBusy(false);
    }
  };
  return { unlocking: busy || health.retrying, unlock };
}

// Told once for as long as the page lives, not at every attempt: a viewer trying again and again makes
// one notice.
let told = false;
const KEY = "password-locked";

// The notice that someone tried the permanent password while it was locked away, with the unlock; an
// unlock that left it locked says so in the same place. Both go once the password is in use again.
export function LockedPasswordNotice() {
  const { t } = useApp();
  const toast = useToast();
  const closeToast = useCloseToast();
  const host = useHostStore();
  const { unlock } = useUnlockPassword();
  const unlockRef = useRef(unlock);
  unlockRef.current = unlock;
  const locked = host.settings?.locked === true;
  useEffect(() => {
    if (!locked) closeToast(KEY);
  }, [locked, closeToast]);
  useEffect(() => {
    const offer = (title: string, description?: string) =>
      toast({
        key: KEY,
        title,
        description,
        action: t("unattended.unlock"),
        timeout: 0,
        onAction: () => void unlockRef.current().then((still) => still && offer(t("unattended.stillLocked"))),
      });
    const tried = () => {
      if (told) return;
      told = true;
      offer(t("unattended.lockedTried"), t("unattended.lockedTried.body"));
    };
    window.addEventListener(PASSWORD_LOCKED_TRIED, tried);
    return () => window.removeEventListener(PASSWORD_LOCKED_TRIED, tried);
  }, [toast, t]);
  return null;
}
