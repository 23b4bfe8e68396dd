// The sidebar's foot items that are not navigation: supporting the project, with the month's goal,
// and the first-steps checklist; and their dialogs.
import { useCallback, useEffect, useId, useState } from "react";
import { DEVICES_CHANGED } from "../account/devices_store";
import { checklistShown, doneSteps, STEPS, type Step } from "../shell/firstSteps";
import { readSessions } from "../shell/history";
import { DONATION_PAGES, openLink } from "../shell/links";
import { defaultStorage, readRaw } from "../shell/settings";
import { roubles } from "../shell/time";
import { SESSIONS_EVENT, SESSIONS_KEY } from "../viewer/useViewer";
import type { Adapters, SupportGoal } from "./adapters";
import { Button, Dialog, ProgressBar } from "./components";
import { useApp } from "./context";

import { INVITED_EVENT } from "./dialogs";

export function useSupportGoal(adapters: Adapters): SupportGoal | null {
  const [goal, setGoal] = useState<SupportGoal | null>(null);
  useEffect(() => {
    let live = true;
    adapters.content.supportGoal().then((g) => live && setGoal(g && g.goal > 0 ? g : null), () => {});
    return () => void (live = false);
  }, [adapters]);
  return goal;
}

// The first steps done, read again when the book's computers, the past sessions, the invitation or the
// account's devices change (a second computer approved here or elsewhere). Null until the account has
// answered.
export function useFirstSteps(adapters: Adapters, computers: number): Set<Step> | null {
  const [server, setServer] = useState<string[] | null>(null);
  const [epoch, setEpoch] = useState(0);
  useEffect(() => {
    let live = true;
    adapters.api.firstSteps().then((s) => live && setServer(s), () => live && setServer([]));
    return () => void (live = false);
  }, [adapters, epoch]);
  useEffect(() => {
    const again = () => setEpoch((n) => n + 1);
    window.addEventListener(SESSIONS_EVENT, again);
    window.addEventListener(INVITED_EVENT, again);
    window.addEventListener(DEVICES_CHANGED, again);
    return () => {
      window.removeEventListener(SESSIONS_EVENT, again);
      window.removeEventListener(INVITED_EVENT, again);
      window.removeEventListener(DEVICES_CHANGED, again);
    };
  }, []);
  if (!server) return null;
  const st = defaultStorage();
  return doneSteps({
    server,
    computers,
    sessions: readSessions(readRaw(st, SESSIONS_KEY), Date.now()).length,
    invited: readRaw(st, "history.invited") === true,
    secondComputer: null,
  });
}

export function useChecklistShown(done: Set<Step> | null): boolean {
  const { settings } = useApp();
  return !!done && checklistShown(done, settings["checklist-hidden"]);
}

export function SupportDialog(props: { goal: SupportGoal | null; invite(): void; close(): void }) {
  const { t, locale } = useApp();
  const id = useId();
  const g = props.goal;
  const open = useCallback((url: string) => void openLink(url).catch(() => {}), []);
  return (
    <Dialog className="support-dialog" labelledBy={`${id}-title`} describedBy={`${id}-body`} close={props.close}>
      <div className="dialog-body">
        <h2 id={`${id}-title`}>{t("support.title")}</h2>
        <p id={`${id}-body`}>{t("support.body")}</p>
        {g && (
          <div>
            <ProgressBar
              label={t("support.progress")}
              value={g.raised}
              max={g.goal}
              valueText={`${Math.round((Math.min(g.raised, g.goal) / g.goal) * 100)}%`}
            />
            <small className="muted">{t("support.goal", { raised: roubles(g.raised, locale), goal: roubles(g.goal, locale) })}</small>
          </div>
        )}
        <div className="dialog-actions">
          <Button variant="ghost" onClick={props.invite}>{t("support.invite")}</Button>
          <Button onClick={() => open(DONATION_PAGES.other)}>{t("support.other")}</Button>
          <Button variant="primary" autoFocus onClick={() => open(DONATION_PAGES.card)}>
            {t("support.card")}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

const STEP_KEYS: Record<Step, string> = {
  add_computer: /*msg*/ "checklist.add_computer",
  first_connection: /*msg*/ "checklist.first_connection",
  second_computer: /*msg*/ "checklist.second_computer",
  invite: /*msg*/ "checklist.invite",
};

export function ChecklistDialog(props: {
  done: Set<Step>;
  act(step: Step): void;
  close(): void;
}) {
  const { t, set } = useApp();
  const id = useId();
  const count = STEPS.filter((s) => props.done.has(s)).length;
  const action: Record<Step, string> = {
    add_computer: t("add.submit"),
    first_connection: t("common.connect"),
    second_computer: t("checklist.links"),
    invite: t("invite.copy"),
  };
  return (
    <Dialog className="checklist-dialog" labelledBy={`${id}-title`} describedBy={`${id}-body`} close={props.close}>
      <div className="dialog-body">
        <h2 id={`${id}-title`}>{t("checklist.title")}</h2>
        <p id={`${id}-body`} className="muted">{t("checklist.body")}</p>
        <ProgressBar label={t("checklist.title")} value={count} max={STEPS.length} valueText={t("checklist.progress", { done: count, total: STEPS.length })} />
        <ol className="checklist">
          {STEPS.map((s) => {
            const done = props.done.has(s);
            return (
              <li key={s} className={done ? "done" : ""} data-step={s}>
                <span className="tick" role="img" aria-label={t(done ? "checklist.stepDone" : "checklist.stepLeft")}>
                  {done ? "✓" : "○"}
                </span>
                <span className="text">{t(STEP_KEYS[s])}</span>
                {!done && (
                  <Button variant="soft" onClick={() => props.act(s)}>
                    {action[s]}
                  </Button>
                )}
              </li>
            );
          })}
        </ol>
        <div className="dialog-actions">
          <Button
            variant="ghost"
            onClick={() => {
              set("checklist-hidden", true);
              props.close();
            }}
          >
            {t("checklist.hide")}
          </Button>
          <Button autoFocus onClick={props.close}>{t("common.close")}</Button>
        </div>
      </div>
    </Dialog>
  );
}
