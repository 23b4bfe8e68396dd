// The request card: who asks, the confirmation code, the permissions, the time left, and accept,
// decline or block (and report). The request window and the main window's dialog both show it.
import { useEffect, useRef, useState, type PointerEvent, type ReactNode } from "react";
import "./incoming.css";
import { useApp } from "../app/context";
import { NAME, withName } from "../app/names";
import { useNow } from "../shell/useNow";
import {
  ageText,
  canAccept,
  clock,
  CLAIMS,
  groupedAddress,
  initialPerms,
  initialRemember,
  ownAccount,
  permSwitches,
  risky as isRisky,
  spacedSas,
  switchPerm,
  timeLeft,
  verified as isVerified,
  type Answer,
  type Claim,
  type ErrorKind,
  type IncomingRequest,
} from "./request";

export const HOLD_MS = 1200;
export const AGAIN_MS = 3000;

type Hint = "hold" | "again" | null;

// Whether a pointer event happened over the element (its edge counts as on it).
function over(el: Element, e: { clientX: number; clientY: number }): boolean {
  const r = el.getBoundingClientRect();
  return e.clientX >= r.left && e.clientX <= r.right && e.clientY >= r.top && e.clientY <= r.bottom;
}

// A button that confirms only after a 1.2 s press, or two key presses within 3 s, when a hold is
// required; a plain button otherwise. A press ends only when the person lets go or moves off the
// button: a window manager giving the window the focus as it is pressed (focus, leave and cancel
// events with the pointer still on the button) does not end it. A press let go too early says on the
// button that it must be held (`holdText`) for a few seconds. `onPress` is told when a hold starts and
// when it ends; the click that ends a hold is not taken for a plain click.
export function HoldButton(props: {
  hold: boolean;
  disabled: boolean;
  onConfirm(): void;
  onHint(h: Hint): void;
  onPress?(pressed: boolean): void;
  holdText: string;
  children: ReactNode;
}) {
  const { hold, disabled, onConfirm, onHint, onPress } = props;
  const [filling, setFilling] = useState(false);
  const [tooShort, setTooShort] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const again = useRef<ReturnType<typeof setTimeout> | null>(null);
  const shortTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Whether the pointer's last press on the button began as a hold: its click is judged by that, not
  // by whether a hold is needed when the click comes.
  const pressedToHold = useRef(false);
  const stop = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setFilling(false);
    onPress?.(false);
  };
  const forgetShort = () => {
    if (shortTimer.current) clearTimeout(shortTimer.current);
    shortTimer.current = null;
    setTooShort(false);
  };
  const sayHold = () => {
    setTooShort(true);
    if (shortTimer.current) clearTimeout(shortTimer.current);
    shortTimer.current = setTimeout(() => {
      shortTimer.current = null;
      setTooShort(false);
    }, AGAIN_MS);
  };
  const resetKeys = () => {
    if (again.current) clearTimeout(again.current);
    again.current = null;
  };
  const reset = () => {
    stop();
    resetKeys();
    forgetShort();
    onHint(null);
  };
  useEffect(() => reset, []); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(reset, [hold, disabled]); // eslint-disable-line react-hooks/exhaustive-deps
  const latest = useRef({ disabled, onConfirm });
  latest.current = { disabled, onConfirm };
  // Left, or cancelled, with the pointer off the button: the person moved away.
  const leave = (e: PointerEvent<HTMLButtonElement>) => {
    if (timer.current && !over(e.currentTarget, e)) stop();
  };

  return (
    <button
      type="button"
      className={`primary hold-button${filling ? " filling" : ""}`}
      disabled={disabled}
      style={{ ["--hold-ms" as string]: `${HOLD_MS}ms` }}
      onClick={(e) => {
        // The keys' click (Enter on a button that needs no hold) has no press of the pointer before it.
        const held = e.detail > 0 && pressedToHold.current;
        pressedToHold.current = false;
        if (!held && !hold && !disabled) onConfirm();
      }}
      onPointerDown={(e) => {
        if (e.button === 0) pressedToHold.current = hold && !disabled;
        if (!hold || e.button !== 0 || disabled) return;
        // The release comes here wherever the pointer is then.
        try {
          e.currentTarget.setPointerCapture(e.pointerId);
        } catch {
          // a pointer the page no longer knows: its release still ends the press below
        }
        forgetShort();
        onHint("hold");
        setFilling(true);
        onPress?.(true);
        timer.current = setTimeout(() => {
          timer.current = null;
          setFilling(false);
          onPress?.(false);
          if (!latest.current.disabled) latest.current.onConfirm();
        }, HOLD_MS);
      }}
      onPointerUp={() => {
        if (!timer.current) return;
        stop();
        sayHold();
      }}
      onPointerMove={(e) => {
        // A move with the button up is a release the page was not told of.
        if (timer.current && ((e.buttons & 1) === 0 || !over(e.currentTarget, e))) stop();
      }}
      onPointerLeave={leave}
      onPointerCancel={leave}
      onLostPointerCapture={leave}
      onBlur={() => {
        // The keys' "press again" ends with the focus; a press of the pointer does not.
        if (!again.current) return;
        resetKeys();
        onHint(null);
      }}
      onKeyDown={(e) => {
        if (!hold || (e.key !== "Enter" && e.key !== " ")) return;
        e.preventDefault();
        if (e.repeat) return;
        if (again.current) {
          reset();
          onConfirm();
          return;
        }
        onHint("again");
        again.current = setTimeout(() => {
          again.current = null;
          onHint(null);
        }, AGAIN_MS);
      }}
    >
      <span className="hold-fill" aria-hidden="true" />
      <span className="hold-label">{tooShort ? props.holdText : props.children}</span>
    </button>
  );
}

export interface CardProps {
  request: IncomingRequest;
  arrivedAt: number;
  queued: number;
  rotating: boolean;
  busy: boolean;
  error: ErrorKind | null;
  heading(text: ReactNode): ReactNode;
  onAnswer(a: Answer): void;
  // The viewer's system as this window's address book has it for the viewer's address, if known.
  system?: string | null;
  // The e-mail address of the account signed in here, once known (null: nobody).
  account?: string | null;
}

// Keyed by req by its users, so a new request starts with fresh state. While Accept is pressed the card
// stays as it was when the press began: the same request coming again with more about the viewer (its
// account's name, once the host can check its ticket) would otherwise change whether a hold is needed
// and move Accept from under the pointer, and the press would end with nothing answered. The latest
// request shows when the press ends.
export function RequestCard(p: CardProps) {
  const { t, locale } = useApp();
  const [pressed, setPressed] = useState<IncomingRequest | null>(null);
  const r = pressed ?? p.request;
  const now = useNow(1000);
  const [perms, setPerms] = useState(() => initialPerms(r));
  const [remember, setRemember] = useState(() => initialRemember(r));
  const [expanded, setExpanded] = useState(false);
  const [blockOpen, setBlockOpen] = useState(false);
  const [claimed, setClaimed] = useState<Claim | null>(null);
  const [hint, setHint] = useState<Hint>(null);

  const verified = isVerified(r);
  const risky = isRisky(r);
  const disabled = p.busy || p.error === "unsupported";
  // The names are the viewer's (its account's, or its device's own word): kept apart from the card's
  // facts, and a device's name is said to be what it calls itself unless an account vouches for it.
  // `named` puts a name into one of the card's sentences, in an isolate of its own.
  const named = (key: string, arg: string, who: string | null): ReactNode =>
    who === null ? t(key, { [arg]: t("incoming.noName") }) : withName(t(key, { [arg]: NAME }), who);
  const name = r.viewer_name !== null ? withName(NAME, r.viewer_name) : t("incoming.noName");
  const address = groupedAddress(r.viewer_address);
  const device = r.viewer_device ?? "";
  const deviceText = !device ? "" : verified ? NAME : t("incoming.selfNamed", { device: NAME });
  // The system the address book knows for the viewer's address, where the window has the book: with
  // the address it tells the viewer apart from the account's other devices of the same name.
  const via = p.system ? t("incoming.viaSystem", { address, device: deviceText, system: p.system }) : t("incoming.via", { address, device: deviceText });
  const deviceLine = withName(address ? via : deviceText, device, !verified);
  // A device signed in to this same account is not a stranger: how new the account is warns of
  // strangers, and the card says whose account it is instead.
  const own = ownAccount(r, p.account);
  const age = own ? null : ageText(r.account_age_days);
  const left = timeLeft(r, p.arrivedAt, now);
  const showRemember = p.rotating && !r.temporary;
  const listFormat = (ws: string[]) => {
    try {
      return new Intl.ListFormat(locale, { type: "conjunction" }).format(ws);
    } catch {
      return ws.join(", ");
    }
  };

  const accept = () => {
    if (disabled || !canAccept(r, p.arrivedAt, Date.now())) return;
    p.onAnswer(showRemember ? { accept: true, perms, remember } : { accept: true, perms });
  };
  const decline = () => p.onAnswer({ accept: false, perms: [] });
  const block = (report: boolean) => p.onAnswer({ accept: false, perms: [], block: { report, claimed } });

  // The block panel names the viewer as the card above it does: an unverified viewer by the name
  // its device gives itself, not as an unknown person.
  const blockTitle = verified || !device ? named("block.title", "name", r.viewer_name) : named("block.titleDevice", "device", device);
  const headingText = blockOpen
    ? r.temporary
      ? named("guest.declineTitle", "name", r.viewer_name)
      : blockTitle
    : t("incoming.title");

  return (
    <fieldset className="request-card" disabled={disabled} aria-busy={p.busy || undefined}>
      {p.heading(headingText)}
      <p className="request-time" aria-live="off">
        {t("incoming.declinesIn", { time: clock(left) })}
      </p>
      <div className="request-who" id={`${r.req}-who`}>
        {r.is_agent && <p className="request-agent">{named("incoming.agent", "name", r.viewer_name ?? device)}</p>}
        <p className="request-name">
          <strong>{name}</strong>{" "}
          {verified ? (
            <span className="mark-verified" title={t("incoming.verified")} aria-label={t("incoming.verified")}>
              ✓
            </span>
          ) : (
            <span className="mark-warning" aria-hidden="true">
              ▲
            </span>
          )}
        </p>
        {deviceLine && (
          <p className="request-device" translate="no">
            {deviceLine}
          </p>
        )}
        <p className="request-badges">
          {own && <span className="pill-badge">{t("incoming.ownAccount")}</span>}
          {age && <span className={`pill-badge${age.warning ? " warning" : ""}`}>{t(age.key, age.args)}</span>}
          {r.complaints && <span className="pill-badge danger">{t("incoming.complaints")}</span>}
          {r.first_contact ? (
            <span className="pill-badge warning">{t("incoming.firstTime")}</span>
          ) : (
            r.in_address_book && <span className="pill-badge success">{t("incoming.inBook")}</span>
          )}
        </p>
      </div>
      {blockOpen ? (
        <div className="request-block">
          <p>{t(r.temporary ? "guest.declineBody" : "block.body")}</p>
          <p className="request-claimed-label">{t("report.claimed")}</p>
          <div className="request-claims" role="group" aria-label={t("report.claimed")}>
            {CLAIMS.map((c) => (
              <button
                key={c}
                type="button"
                className="chip"
                aria-pressed={claimed === c}
                onClick={() => setClaimed(claimed === c ? null : c)}
              >
                {t(`report.claimed.${c}`)}
              </button>
            ))}
          </div>
          <p className="muted">{t(r.temporary ? "guest.declineReportHint" : "block.reportHint")}</p>
          <div className="request-buttons">
            <button type="button" data-decline="" onClick={() => (r.temporary ? decline() : block(false))}>
              {t(r.temporary ? "incoming.decline" : "block.block")}
            </button>
            <button type="button" className="danger" onClick={() => block(true)}>
              {t(r.temporary ? "guest.declineReport" : "block.blockReport")}
            </button>
          </div>
          <button type="button" className="link" onClick={() => setBlockOpen(false)}>
            {t("report.back")}
          </button>
        </div>
      ) : (
        <>
          {risky && (
            <p className={`request-scam ${r.complaints ? "danger" : "warning"}`} role="note">
              {t("incoming.scam")}
            </p>
          )}
          <div className="request-sas">
            <span className="muted">{t("incoming.sasLabel")}</span>
            <strong className="sas" translate="no">
              {spacedSas(r.sas)}
            </strong>
            <span className="muted">{t("incoming.sasHint")}</span>
          </div>
          <div className="request-perms">
            <button type="button" className="link" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
              {t("incoming.rights")}: {listFormat(perms.filter((w) => w in SHORT).map((w) => t(SHORT[w]!)))}
            </button>
            {expanded && (
              <ul className="perm-switches">
                {permSwitches(r).map((s) => (
                  <li key={s.word}>
                    <label className="switch">
                      <input
                        type="checkbox"
                        role="switch"
                        checked={perms.includes(s.word)}
                        disabled={s.word === "view" || disabled}
                        onChange={(e) => setPerms(switchPerm(r, perms, s.word, e.target.checked))}
                      />
                      {t(s.label)}
                    </label>
                  </li>
                ))}
              </ul>
            )}
          </div>
          {showRemember && (
            <label className="switch request-remember">
              <input type="checkbox" role="switch" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
              <span>
                {t("incoming.remember")}
                <small className="muted">{t("incoming.remember.hint")}</small>
              </span>
            </label>
          )}
          {p.queued > 0 && <p className="muted">{t("incoming.queued", { count: p.queued })}</p>}
          <div className="request-buttons">
            <button type="button" data-decline="" onClick={decline}>
              {t("incoming.decline")}
            </button>
            <HoldButton hold={risky} disabled={disabled || left === 0} onConfirm={accept} onHint={setHint}
              onPress={(on) => setPressed(on ? r : null)} holdText={t("incoming.hold")}>
              {t(p.busy ? "incoming.answering" : "incoming.accept")}
            </HoldButton>
          </div>
          <button type="button" className="link" onClick={() => setBlockOpen(true)}>
            {t("incoming.unknown")}
          </button>
          <p className="request-hint" aria-live="polite">
            {/* A request that must be held says so before the first press, not after a press that did nothing. */}
            {hint === "again" ? t("incoming.pressAgain") : hint === "hold" || risky ? t("incoming.hold") : ""}
          </p>
        </>
      )}
      {p.error && (
        <p className="request-error" role="alert">
          {t(p.error === "unsupported" ? "incoming.serviceUpgrade" : "incoming.answerFailed")}
        </p>
      )}
    </fieldset>
  );
}

const SHORT: Record<string, string> = {
  view: /* msg */ "incoming.permShort.view",
  input: /* msg */ "incoming.permShort.input",
  clipboard: /* msg */ "incoming.permShort.clipboard",
  files: /* msg */ "incoming.permShort.files",
};
