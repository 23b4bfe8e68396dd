// The five shared settings kept in step with the address book while it is open here: the book's
// values are applied locally, the first read after unlocking sends what the book lacks, and later
// local changes are sent in one save. A failed read or save changes nothing.
import { useEffect, useRef } from "react";
import { changePlan, readPlan, SHARED, sharedOf } from "../shell/shared";
import type { SettingKey, SettingValue } from "../shell/settings";
import type { Adapters } from "./adapters";
import { useApp } from "./context";

type Values = Record<string, unknown>;

export function useSharedSettings(adapters: Adapters): void {
  const { settings, set } = useApp();
  const local = useRef(sharedOf(settings));
  local.current = sharedOf(settings);
  const setRef = useRef(set);
  setRef.current = set;
  // Null until the book was read since it was opened here.
  const lastSeen = useRef<Values | null>(null);
  const sending = useRef<Values>({});
  const before = useRef(sharedOf(settings));

  const send = (values: Values) => {
    if (!Object.keys(values).length) return;
    Object.assign(sending.current, values);
    void adapters.api
      .saveSharedSettings(values)
      .catch(() => {})
      .finally(() => {
        for (const [k, v] of Object.entries(values)) if (sending.current[k] === v) delete sending.current[k];
      });
  };
  const sendRef = useRef(send);
  sendRef.current = send;

  useEffect(() => {
    let live = true;
    const read = async () => {
      let book: Values | null;
      try {
        book = await adapters.api.sharedSettings();
      } catch {
        return;
      }
      if (!live) return;
      if (book === null) {
        lastSeen.current = null;
        return;
      }
      // What this window is still sending counts as the book's.
      const seen = { ...book, ...sending.current };
      const plan = readPlan(seen, local.current, lastSeen.current === null);
      lastSeen.current = { ...seen, ...plan.send };
      for (const [name, v] of Object.entries(plan.apply)) {
        const key = SHARED[name]! as SettingKey;
        setRef.current(key, v as SettingValue<typeof key>);
      }
      sendRef.current(plan.send);
    };
    void read();
    const off = adapters.account.sync.onBookChange(() => void read());
    return () => {
      live = false;
      off();
    };
  }, [adapters]);

  const now = sharedOf(settings);
  const key = JSON.stringify(now);
  useEffect(() => {
    const was = before.current;
    before.current = now;
    if (!lastSeen.current) return;
    const values = changePlan(was, now, lastSeen.current);
    Object.assign(lastSeen.current, values);
    sendRef.current(values);
    // `key` stands for the five values.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
}
