// The account's notifications for the bell, and the security log's rows (the account's events with
// this computer's own); the log's page and the "Report a problem" dialog are in ActivityScreens.tsx.
import { useEffect, useState } from "react";
import { debugLog } from "../shell/bridge";
import { addCountedSecurityEvent, addSecurityEvent, localEventId, readSecurityEvents, type SecurityEvent } from "../shell/history";
import { defaultStorage, readRaw, writeRaw } from "../shell/settings";
import type { AccountOps } from "./adaptor";
import { rejectionText as rejection } from "./types";
import {
  accountRows, mergeRows, notificationsFrom, SHOWN_LOG_KINDS,
  type AccountNotification, type LogRow,
} from "./activity";
import { DEVICES_CHANGED } from "./devices_store";

export const LOCAL_LOG_KEY = "history.security";
// Asks the main window for the "Report a problem" dialog (the updates section's button).
export const OPEN_FEEDBACK = "tervane-open-feedback";
const NOTIFICATIONS_MS = 120_000;

// The account's notifications: every 120 s and at once when the devices change; a failed read keeps
// the last good list.
export function useAccountNotifications(account: AccountOps): AccountNotification[] {
  const [items, setItems] = useState<AccountNotification[]>([]);
  useEffect(() => {
    let live = true;
    const read = () =>
      account.activity.notifications().then(
        (r) => live && setItems(notificationsFrom(r)),
        () => {},
      ).catch(() => {});
    void read();
    const timer = setInterval(read, NOTIFICATIONS_MS);
    window.addEventListener(DEVICES_CHANGED, read);
    return () => {
      live = false;
      clearInterval(timer);
      window.removeEventListener(DEVICES_CHANGED, read);
    };
  }, [account]);
  return items;
}

// This computer's rows and the account's, newest first; either part that fails is left out.
export async function securityRows(account: AccountOps, now = Date.now()): Promise<{ rows: LogRow[]; accountFailed: boolean }> {
  let local: ReturnType<typeof readSecurityEvents> = [];
  try {
    local = readSecurityEvents(readRaw(defaultStorage(), LOCAL_LOG_KEY), now);
  } catch (e) {
    debugLog(`security log, this computer: ${rejection(e)}`);
  }
  let fromAccount: LogRow[] = [];
  let accountFailed = false;
  try {
    const r = await account.activity.securityLog();
    fromAccount = accountRows(r);
    accountFailed = !r.ok;
  } catch (e) {
    accountFailed = true;
    debugLog(`security log, the account: ${rejection(e)}`);
  }
  return { rows: mergeRows(fromAccount, local).filter((r) => SHOWN_LOG_KINDS.has(r.kind)), accountFailed };
}

// A row of this computer's log, put in front and written back at once, after an engine command of the
// host's access (unattended access, requests, the address mode, a declined or blocked viewer) succeeded.
// With `counted`, a repeat of the same viewer's last entry of its kind is counted on that entry.
export function logLocalSecurityEvent(
  e: Omit<SecurityEvent, "id" | "at">,
  { now = Date.now(), counted = false }: { now?: number; counted?: boolean } = {},
): void {
  const storage = defaultStorage();
  const row: SecurityEvent = { id: localEventId(now), at: new Date(now).toISOString(), ...e };
  const add = counted ? addCountedSecurityEvent : addSecurityEvent;
  writeRaw(storage, LOCAL_LOG_KEY, add(readRaw(storage, LOCAL_LOG_KEY), row, now));
  window.dispatchEvent(new Event(DEVICES_CHANGED));
}

// The requests nobody answered in time, newest first, for the bell: those of the last seven days, at
// most ten.
const MISSED_SHOWN_MS = 7 * 86_400_000;
export function missedRequests(now = Date.now()): SecurityEvent[] {
  let list: SecurityEvent[] = [];
  try {
    list = readSecurityEvents(readRaw(defaultStorage(), LOCAL_LOG_KEY), now);
  } catch {
    return [];
  }
  return list.filter((e) => e.kind === "request_missed" && now - Date.parse(e.at) < MISSED_SHOWN_MS).slice(0, 10);
}

export function useMissedRequests(): SecurityEvent[] {
  const [items, setItems] = useState(() => missedRequests());
  useEffect(() => {
    const read = () => setItems(missedRequests());
    window.addEventListener(DEVICES_CHANGED, read);
    window.addEventListener("storage", read);
    return () => {
      window.removeEventListener(DEVICES_CHANGED, read);
      window.removeEventListener("storage", read);
    };
  }, []);
  return items;
}
