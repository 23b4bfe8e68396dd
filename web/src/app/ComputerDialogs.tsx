// The frame's dialogs about the address book's computers: add or edit one, its details, its removal,
// a new group, and the note that a session ended.
import { useEffect, useId, useMemo, useRef, useState, type FormEvent } from "react";
import { addressDigits, GROUP_ICONS, groupGlyph, groupProblem, inputProblems, type GroupRecord, type InputProblem } from "../shell/computers";
import { readSessions } from "../shell/history";
import { groupDigits } from "../shell/palette";
import { defaultStorage, readRaw } from "../shell/settings";
import { durationText, relativeMoment, nearDate } from "../shell/time";
import { targetName } from "../viewer/address";
import { endedLineKey } from "../viewer/ended";
import { helpCodeOf } from "../viewer/helpcode";
import { SESSIONS_KEY, useViewer, type EndedSession } from "../viewer/useViewer";
import type { Adapters, Computer } from "./adapters";
import { Button, Dialog, FieldError } from "./components";
import { useApp } from "./context";
import { useToast } from "./Toasts";
import { platformKey } from "../account/activity";
import { incomingModeKey } from "../host/model";
import { platformOf } from "../shell/motion";
import { useHostStore } from "../host/shared";

const PROBLEM_KEY: Record<InputProblem, string> = {
  address: /*msg*/ "add.error.address",
  name: /*msg*/ "add.error.name",
  exists: /*msg*/ "add.error.exists",
};

// Add a computer (`editing` absent) or change one: its address, name, group and saved password.
export function ComputerDialog(props: {
  adapters: Adapters;
  computers: Computer[];
  groups: GroupRecord[];
  editing?: Computer;
  group?: string | null;
  saved(): void;
  close(): void;
}) {
  const { t } = useApp();
  const toast = useToast();
  const id = useId();
  const e = props.editing;
  const [address, setAddress] = useState(e ? groupDigits(e.address) : "");
  const [name, setName] = useState(e?.name ?? "");
  const [password, setPassword] = useState("");
  const [group, setGroup] = useState<string>(e?.group ?? props.group ?? "");
  // Problems show once the person tried to save, and follow the typing after that.
  const [tried, setTried] = useState(false);
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const first = useRef<HTMLInputElement>(null);
  const nameField = useRef<HTMLInputElement>(null);
  useEffect(() => (e ? nameField : first).current?.focus(), [e]);
  const problems = useMemo(() => inputProblems({ id: e?.id, name, address }, props.computers), [e, name, address, props.computers]);
  const submit = async (ev: FormEvent) => {
    ev.preventDefault();
    setTried(true);
    setFailed(false);
    if (problems.address) return first.current?.focus();
    if (problems.name) return nameField.current?.focus();
    setBusy(true);
    try {
      await props.adapters.api.saveComputer({
        ...(e ? { id: e.id } : {}),
        name,
        address,
        group: group || null,
        ...(password ? { password } : {}),
      });
    } catch {
      setBusy(false);
      setFailed(true);
      return;
    }
    toast({ title: t(e ? "toast.saved" : "toast.added", { name: name.trim() }) });
    props.saved();
    props.close();
  };
  const shown = (field: "address" | "name") => (tried ? problems[field] : undefined);
  const field = (f: "address" | "name") => {
    const p = shown(f);
    return {
      "aria-invalid": p ? true : undefined,
      "aria-describedby": p ? `${id}-${f}-error` : undefined,
    };
  };
  return (
    <Dialog className="computer-dialog" labelledBy={`${id}-title`} close={props.close}>
      <form className="dialog-body" noValidate onSubmit={(ev) => void submit(ev)}>
        <h2 id={`${id}-title`}>{t(e ? "edit.title" : "add.title")}</h2>
        <div className="field">
          <label className="field-label" htmlFor={`${id}-address`}>{t("add.address")}</label>
          <input
            id={`${id}-address`}
            ref={first}
            inputMode="numeric"
            autoComplete="off"
            spellCheck={false}
            placeholder="123 456 789"
            value={address}
            onChange={(x) => setAddress(x.target.value)}
            onBlur={() => /^\d{9}$/.test(addressDigits(address)) && setAddress(groupDigits(addressDigits(address)))}
            {...field("address")}
          />
          <FieldError id={`${id}-address-error`} text={shown("address") && t(PROBLEM_KEY[shown("address")!])} />
        </div>
        <div className="field">
          <label className="field-label" htmlFor={`${id}-name`}>{t("add.name")}</label>
          <input id={`${id}-name`} ref={nameField} autoComplete="off" maxLength={80} value={name} onChange={(x) => setName(x.target.value)} {...field("name")} />
          <FieldError id={`${id}-name-error`} text={shown("name") && t(PROBLEM_KEY[shown("name")!])} />
        </div>
        <div className="field">
          <label className="field-label" htmlFor={`${id}-group`}>{t("add.group")}</label>
          <select id={`${id}-group`} value={group} onChange={(x) => setGroup(x.target.value)}>
            <option value="">{t("card.noGroup")}</option>
            {props.groups.map((g) => (
              <option key={g.id} value={g.id}>
                {g.name}
              </option>
            ))}
          </select>
        </div>
        <div className="field">
          <label className="field-label" htmlFor={`${id}-password`}>{t("add.password")}</label>
          <input id={`${id}-password`} type="password" autoComplete="new-password" value={password} onChange={(x) => setPassword(x.target.value)} aria-describedby={`${id}-pw-hint`} />
          <small id={`${id}-pw-hint`} className="muted">{t("add.password.hint")}</small>
        </div>
        {/* Its place is kept: the buttons stay where the pointer goes for them. */}
        <p className="error-line" role="alert">
          {failed && t("toast.failed")}
        </p>
        <div className="dialog-actions">
          <Button onClick={props.close}>{t("common.cancel")}</Button>
          <Button variant="primary" disabled={busy}>
            {t(e ? "common.save" : "add.submit")}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

// This computer's system, named as the devices list names it.
function ownSystem(t: (key: string) => string): string {
  const p = platformOf(navigator.userAgent, navigator.platform);
  return p === "other" ? "—" : t(platformKey(p));
}

// The last session with a computer kept on this computer, if any.
function lastSession(c: Computer) {
  return readSessions(readRaw(defaultStorage(), SESSIONS_KEY), Date.now()).find((s) => s.computer_id === c.id || (!s.computer_id && s.address === c.address));
}

export function DetailsDialog(props: {
  computer: Computer;
  groups: GroupRecord[];
  edit(): void;
  remove(): void;
  close(): void;
  // Given for this computer's own entry: opens its unattended-access set-up.
  unattended?(): void;
  // This computer's own address as its host tells it, for its own entry (the book may not hold one).
  ownAddress?: string | null;
}) {
  const { t, locale } = useApp();
  const viewer = useViewer();
  const host = useHostStore().settings;
  const id = useId();
  const c = props.computer;
  const group = props.groups.find((g) => g.id === c.group);
  const last = useMemo(() => lastSession(c), [c]);
  const when = (at: string) => {
    const m = relativeMoment(new Date(at), new Date(), locale);
    return "near" in m ? nearDate(new Date(at), new Date(), locale) : t(m.key, m.args);
  };
  return (
    <Dialog className="details-dialog" labelledBy={`${id}-title`} close={props.close}>
      <div className="dialog-body">
        <h2 id={`${id}-title`}>{c.name}</h2>
        <dl className="details-list">
          <dt>{t("details.address")}</dt>
          <dd>
            <code>{groupDigits(c.address || (props.unattended && props.ownAddress) || "")}</code>
          </dd>
          <dt>{t("details.system")}</dt>
          <dd>{c.system || (props.unattended ? ownSystem(t) : "—")}</dd>
          <dt>{t("details.group")}</dt>
          <dd>{group ? `${groupGlyph(group.icon)} ${group.name}` : t("card.noGroup")}</dd>
          <dt>{t("details.lastSession")}</dt>
          <dd>{last ? `${when(last.at)} · ${durationText(last.duration_s, locale)}` : t("details.never")}</dd>
          {props.unattended && host && (
            <>
              <dt>{t("thisComputer.mode.label")}</dt>
              <dd className="details-mode">
                {t(incomingModeKey(host.unattended, host.accept))}
                <button className="button-link" onClick={props.unattended}>{t("unattended.title")}</button>
              </dd>
            </>
          )}
        </dl>
        <div className="dialog-actions">
          <Button variant="ghost" onClick={props.remove}>{t("menu.remove")}</Button>
          {/* Without a Connect to start (this computer itself, or one that is offline), Edit takes the
              focus the dialog needs for its keys. */}
          <Button onClick={props.edit} autoFocus={!!props.unattended || !c.online}>{t("menu.edit")}</Button>
          {props.unattended ? (
            <span className="computer-self" data-self>{t("computers.thisComputer")}</span>
          ) : (
            /* As on the card: an offline computer cannot be reached, so there is nothing to start. */
            <Button
              variant={c.online ? "primary" : "secondary"}
              disabled={!c.online}
              autoFocus={c.online}
              onClick={() => {
                props.close();
                viewer.connect({ address: c.address, computerId: c.id, name: c.name }, { origin: "card" });
              }}
            >
              {t("common.connect")}
            </Button>
          )}
        </div>
      </div>
    </Dialog>
  );
}

export function RemoveDialog(props: { adapters: Adapters; computer: Computer; saved(): void; close(): void }) {
  const { t } = useApp();
  const toast = useToast();
  const id = useId();
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const c = props.computer;
  const remove = async () => {
    setBusy(true);
    try {
      await props.adapters.api.removeComputer(c.id);
    } catch {
      setBusy(false);
      setFailed(true);
      return;
    }
    toast({ title: t("toast.removed", { name: c.name }) });
    props.saved();
    props.close();
  };
  return (
    <Dialog className="remove-dialog" width="sm" labelledBy={`${id}-title`} describedBy={`${id}-body`} close={props.close}>
      <div className="dialog-body">
        <h2 id={`${id}-title`}>{t("card.remove.title", { name: c.name })}</h2>
        <p id={`${id}-body`} className="muted">{t("card.remove.body")}</p>
        {failed && (
          <p className="error-line" role="alert">
            {t("toast.failed")}
          </p>
        )}
        <div className="dialog-actions">
          <Button autoFocus onClick={props.close}>{t("common.cancel")}</Button>
          <Button variant="danger" disabled={busy} onClick={() => void remove()}>
            {t("menu.remove")}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

// The group icons, each with its name for screen readers.
const ICON_KEYS: Record<string, string> = {
  folder: /*msg*/ "groupIcon.folder", sparkle: /*msg*/ "groupIcon.sparkle", home: /*msg*/ "groupIcon.home", office: /*msg*/ "groupIcon.office", list: /*msg*/ "groupIcon.list", keyboard: /*msg*/ "groupIcon.keyboard", desktop: /*msg*/ "groupIcon.desktop", phone: /*msg*/ "groupIcon.phone", tablet: /*msg*/ "groupIcon.tablet", pencil: /*msg*/ "groupIcon.pencil", heart: /*msg*/ "groupIcon.heart", star: /*msg*/ "groupIcon.star", smile: /*msg*/ "groupIcon.smile", chess: /*msg*/ "groupIcon.chess", music: /*msg*/ "groupIcon.music", target: /*msg*/ "groupIcon.target", currency: /*msg*/ "groupIcon.currency", hammer: /*msg*/ "groupIcon.hammer", medicine: /*msg*/ "groupIcon.medicine", scales: /*msg*/ "groupIcon.scales", cloud: /*msg*/ "groupIcon.cloud", command: /*msg*/ "groupIcon.command", flask: /*msg*/ "groupIcon.flask", gear: /*msg*/ "groupIcon.gear", plane: /*msg*/ "groupIcon.plane", globe: /*msg*/ "groupIcon.globe", anchor: /*msg*/ "groupIcon.anchor", tower: /*msg*/ "groupIcon.tower", scissors: /*msg*/ "groupIcon.scissors", comet: /*msg*/ "groupIcon.comet", clover: /*msg*/ "groupIcon.clover", sun: /*msg*/ "groupIcon.sun", moon: /*msg*/ "groupIcon.moon", coffee: /*msg*/ "groupIcon.coffee", mail: /*msg*/ "groupIcon.mail", flag: /*msg*/ "groupIcon.flag", bolt: /*msg*/ "groupIcon.bolt", flower: /*msg*/ "groupIcon.flower", umbrella: /*msg*/ "groupIcon.umbrella", snowflake: /*msg*/ "groupIcon.snowflake",
};
export const iconName = (t: (k: string) => string, icon: string) => t(ICON_KEYS[icon] ?? ICON_KEYS.folder!);

export function GroupDialog(props: { adapters: Adapters; groups: GroupRecord[]; saved(): void; close(): void }) {
  const { t } = useApp();
  const id = useId();
  const [name, setName] = useState("");
  const [icon, setIcon] = useState("folder");
  const [tried, setTried] = useState(false);
  const [failed, setFailed] = useState(false);
  const problem = groupProblem(name, props.groups);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const submit = async (ev: FormEvent) => {
    ev.preventDefault();
    setTried(true);
    if (problem) return input.current?.focus();
    try {
      await props.adapters.api.saveGroup({ name, icon });
    } catch {
      setFailed(true);
      return;
    }
    props.saved();
    props.close();
  };
  return (
    <Dialog className="group-dialog" labelledBy={`${id}-title`} close={props.close}>
      <form className="dialog-body" noValidate onSubmit={(ev) => void submit(ev)}>
        <h2 id={`${id}-title`}>{t("group.new")}</h2>
        <div className="field">
          <label className="field-label" htmlFor={`${id}-name`}>{t("group.name")}</label>
          <input
            id={`${id}-name`}
            ref={input}
            value={name}
            placeholder={t("group.name.placeholder")}
            onChange={(x) => setName(x.target.value)}
            aria-invalid={tried && problem ? true : undefined}
          />
          {tried && problem === "exists" && (
            <span className="field-warning" role="alert">
              {t("group.exists")}
            </span>
          )}
        </div>
        <div className="field">
          <span className="field-label" id={`${id}-icons`}>{t("group.icon")}</span>
          <div className="icon-grid" role="radiogroup" aria-labelledby={`${id}-icons`}>
            {Object.keys(GROUP_ICONS).map((k) => (
              <button
                key={k}
                type="button"
                role="radio"
                aria-checked={icon === k}
                aria-label={iconName(t, k)}
                title={iconName(t, k)}
                className={icon === k ? "on" : ""}
                onClick={() => setIcon(k)}
              >
                {groupGlyph(k)}
              </button>
            ))}
          </div>
          <small className="muted">{t("group.icon.hint")}</small>
        </div>
        {failed && (
          <p className="error-line" role="alert">
            {t("toast.failed")}
          </p>
        )}
        <div className="dialog-actions">
          <Button onClick={props.close}>{t("common.cancel")}</Button>
          <Button variant="primary">{t("group.create")}</Button>
        </div>
      </form>
    </Dialog>
  );
}

export function SessionEndedDialog({ ended, close }: { ended: EndedSession; close(): void }) {
  const { t, locale } = useApp();
  const viewer = useViewer();
  const id = useId();
  const duration = durationText(ended.durationS, locale);
  return (
    <Dialog className="ended-dialog" width="sm" labelledBy={`${id}-title`} describedBy={`${id}-body`} close={close}>
      <div className="dialog-body">
        <h2 id={`${id}-title`}>{t("session.ended")}</h2>
        <div id={`${id}-body`}>
          <p>{t("viewer.ended", { name: targetName(ended.target) })}</p>
          <p className="muted">{t(endedLineKey(ended.reason), { duration })}</p>
        </div>
        <div className="dialog-actions">
          <Button autoFocus onClick={close}>{t("common.close")}</Button>
          {/* A help code is good for one help: once it ended, connecting to it again could only be refused. */}
          {!helpCodeOf(ended.target.address) && (
            <Button
              variant="primary"
              onClick={() => {
                close();
                viewer.connect(ended.target, { origin: ended.target.computerId ? "card" : "bar" });
              }}
            >
              {t("connect.again")}
            </Button>
          )}
        </div>
      </div>
    </Dialog>
  );
}
