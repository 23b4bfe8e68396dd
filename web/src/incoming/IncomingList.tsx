// The main window's request dialog: the requests the back end publishes to this window through
// "engine-incoming", the first shown in a dialog over a scrim, the others counted as queued.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useApp } from "../app/context";
import { useToast } from "../app/Toasts";
import { engineIncoming, raiseMainWindow, type IncomingOps } from "../app/engine";
import { afterAnswer, refreshEngineList } from "./lists";
import { applyEvent, emptyList, presentNow, queuedBehind, removeReq, type ListState } from "./list";
import { RequestCard } from "./RequestCard";
import { answerArgs, errorKind, type Answer, type ErrorKind } from "./request";

const ignore = () => {};

// `systemOf` answers the system the address book gives for a viewer's address (null when the book
// has none): computers and devices of one name are told apart by it beside the address. `account` is
// the e-mail address of the account signed in here (null: nobody).
export function IncomingList({ engine = engineIncoming(), systemOf, account = null }: { engine?: IncomingOps; systemOf?(address: string): Promise<string | null>; account?: string | null }) {
  const { t } = useApp();
  const toast = useToast();
  const [list, setList] = useState<ListState>(emptyList);
  const listRef = useRef(list);
  listRef.current = list;
  const [inFlight, setInFlight] = useState<Set<string>>(new Set());
  const [errors, setErrors] = useState<Map<string, ErrorKind>>(new Map());
  const unsupported = useRef(new Set<string>());

  const drop = (req: string) => {
    unsupported.current.delete(req);
    setErrors((m) => {
      if (!m.has(req)) return m;
      const n = new Map(m);
      n.delete(req);
      return n;
    });
  };

  useEffect(
    () =>
      engine.onIncoming((payload) => {
        const { state, effects } = applyEvent(listRef.current, payload, Date.now());
        listRef.current = state;
        setList(state);
        if (effects.forget) drop(effects.forget);
        if (effects.timedOut) toast({ title: t("incoming.timedOut") });
        if (effects.raise) void raiseMainWindow();
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [engine, toast, t],
  );

  const answer = (a: Answer) => {
    const head = listRef.current.entries[0];
    if (!head) return;
    const r = head.request;
    if (!listRef.current.known.has(r.req) || inFlight.has(r.req) || unsupported.current.has(r.req)) return;
    setInFlight((s) => new Set(s).add(r.req));
    drop(r.req);
    engine
      .answerIncoming(answerArgs(r, a))
      .then(() => {
        const next = removeReq(listRef.current, r.req);
        listRef.current = next;
        setList(next);
        const after = afterAnswer(r, a);
        after.refresh.forEach(refreshEngineList);
        if (after.toast) toast({ title: t(after.toast) });
      })
      .catch((e) => {
        if (!listRef.current.known.has(r.req)) return;
        const kind = errorKind(e);
        if (kind === "unsupported") unsupported.current.add(r.req);
        setErrors((m) => new Map(m).set(r.req, kind));
      })
      .finally(() =>
        setInFlight((s) => {
          const n = new Set(s);
          n.delete(r.req);
          return n;
        }),
      );
  };

  const head = list.entries[0];
  const address = head?.request.viewer_address ?? null;
  const [system, setSystem] = useState<{ address: string; system: string | null } | null>(null);
  useEffect(() => {
    if (!address || !systemOf) return;
    let live = true;
    systemOf(address).then((s) => live && setSystem({ address, system: s }), () => {});
    return () => void (live = false);
  }, [address, systemOf]);
  if (!head) return null;
  return (
    <IncomingDialog
      key={head.request.req}
      engine={engine}
      system={system && system.address === address ? system.system : null}
      account={account}
      list={list}
      busy={inFlight.has(head.request.req)}
      error={errors.get(head.request.req) ?? null}
      onAnswer={answer}
    />
  );
}

function IncomingDialog(p: {
  engine: IncomingOps;
  list: ListState;
  busy: boolean;
  error: ErrorKind | null;
  system: string | null;
  account: string | null;
  onAnswer(a: Answer): void;
}) {
  const head = p.list.entries[0]!;
  const r = head.request;
  const ref = useRef<HTMLDivElement | null>(null);
  const [opened, setOpened] = useState(false);
  const titleId = `${r.req}-title`;

  useLayoutEffect(() => {
    (ref.current?.querySelector("[data-decline]") as HTMLElement | null)?.focus();
    const id = requestAnimationFrame(() => setOpened(true));
    return () => cancelAnimationFrame(id);
  }, [r.req]);

  // Tell the back end the held request is on screen, again on every chance, until it stops holding.
  const check = useCallback(() => {
    const el = ref.current;
    const box = el?.getBoundingClientRect();
    const ok = presentNow(p.list, {
      opened,
      shownReq: r.req,
      visible: document.visibilityState === "visible",
      animating: el?.getAnimations?.().some((a) => a.playState === "running") ?? false,
      hasSize: !!box && box.width > 0 && box.height > 0,
    });
    if (ok) p.engine.presentIncoming(ok.req, ok.revision).catch(ignore);
  }, [p.engine, p.list, opened, r.req]);
  useEffect(() => {
    check();
    // An animation taken away midway (motion reduced, the tier stepped down) ends without "animationend".
    const el = ref.current;
    el?.addEventListener("animationcancel", check);
    document.addEventListener("visibilitychange", check);
    window.addEventListener("focus", check);
    return () => {
      el?.removeEventListener("animationcancel", check);
      document.removeEventListener("visibilitychange", check);
      window.removeEventListener("focus", check);
    };
  }, [check]);

  const disabled = p.busy || p.error === "unsupported";
  return (
    <div className="incoming-scrim">
      <div
        ref={ref}
        className="incoming-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={`${r.req}-who`}
        onAnimationEnd={check}
        onKeyDown={(e) => {
          if (e.key !== "Escape" || disabled) return;
          e.preventDefault();
          p.onAnswer({ accept: false, perms: [] });
        }}
      >
        <RequestCard
          request={r}
          arrivedAt={head.at}
          queued={queuedBehind(p.list)}
          rotating={false}
          busy={p.busy}
          error={p.error}
          heading={(text) => <h2 id={titleId}>{text}</h2>}
          onAnswer={p.onAnswer}
          system={p.system}
          account={p.account}
        />
      </div>
    </div>
  );
}
