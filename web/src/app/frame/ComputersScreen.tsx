// The computers screen: the book's computers (all, or one group's) as cards with their presence,
// the connect button and the card's menu.
import { useCallback, useMemo } from "react";
import type { AccountOps } from "../../account/adaptor";
import { NeedsAccount } from "../../account/NeedsAccount";
import { invoke, listen } from "../../shell/bridge";
import { groupDigits as groupedAddress } from "../../shell/palette";
import { useOnline } from "../../viewer/online";
import { useViewer } from "../../viewer/useViewer";
import { CardFailure } from "../../viewer/Viewer";
import type { Computer } from "../adapters";
import { Button } from "../components";
import { ComputerMenu } from "../ComputerMenu";
import { useApp } from "../context";
import { useOpenDialog } from "../dialogs";
import type { SignInWay } from "../../account/without_account";

export function ComputersScreen(props: {
  title: string;
  computers: Computer[];
  inGroup: boolean;
  // Absent while nobody is signed in: there is no address book to add to.
  add?(): void;
  // Nobody signed in: the statement that the book needs an account stands in place of its list, with
  // `signIn`, the way to the sign-in, where there is one.
  local?: boolean;
  signIn?: SignInWay;
  synced: boolean;
  shown: boolean;
  account: AccountOps;
  // Whether a card is this computer's own: it is marked so and offers no connection to itself.
  own(c: Computer): boolean;
}) {
  const { title, computers } = props;
  const { t } = useApp();
  const viewer = useViewer();
  const openDialog = useOpenDialog();
  const ids = useMemo(() => computers.map((c) => c.id), [computers]);
  const presence = props.account.presence;
  const ask = useCallback((list: string[]) => presence.presence(list), [presence]);
  // The synced book's computers learn who is online from the list's own polling.
  const watch = useOnline({ enabled: props.synced, ids, shown: props.shown, presence: ask, invoke, listen: listenOnce });
  return (
    <div>
      <div className="computers-head">
        <h1>{title}</h1>
        {props.add && <Button variant="primary" onClick={props.add}>{t("computers.add")}</Button>}
      </div>
      {props.local ? (
        <NeedsAccount area="book" signIn={props.signIn} />
      ) : (
        <p className="muted">{t("count.computers", { count: computers.length })}</p>
      )}
      {computers.length === 0 && !props.local && (
        <div className="empty-state">
          <strong>{props.inGroup ? t("group.empty") : t("empty.title")}</strong>
          {!props.inGroup && <p className="muted">{t("empty.body")}</p>}
        </div>
      )}
      <ul className="computers">
        {computers.map((c) => {
          const seen = watch ? watch.seen(c.id) : null;
          const state = seen ? seen.presence : c.online ? "online" : "offline";
          const on = state !== "offline";
          const label =
            seen?.presence === "agent"
              ? t("ai.byAgent", { agent: seen.busy_with ?? "" })
              : seen?.presence === "busy"
                ? `${t("status.busy")} · ${seen.busy_with ?? ""}`
                : t(on ? "status.online" : "status.offline");
          // The details and the menu see the computer as the card shows it, online or not.
          const shown = on === c.online ? c : { ...c, online: on };
          const own = props.own(c);
          return (
            <li key={c.id} className="computer" data-presence={state}>
              <span className={`dot ${on ? "on" : "off"}${state === "busy" || state === "agent" ? " busy" : ""}`} aria-hidden />
              <button className="name link" onClick={() => openDialog({ kind: "details", computer: shown })}>{c.name}</button>
              <span className="muted">{label}</span>
              {c.access?.enabled && <span className="muted computer-trusted">{t("unattended.trusted")}</span>}
              <code>{groupedAddress(c.address)}</code>
              <span className="computer-actions">
                {own ? (
                  <span className="computer-self" data-self>{t("computers.thisComputer")}</span>
                ) : (
                  <Button
                    variant={on ? "primary" : "secondary"}
                    disabled={!on}
                    onClick={() => viewer.connect({ address: c.address, computerId: c.id, name: c.name }, { origin: "card" })}
                  >
                    {t("common.connect")}
                  </Button>
                )}
                <ComputerMenu computer={shown} own={own} />
              </span>
              <CardFailure computerId={c.id} />
            </li>
          );
        })}
      </ul>
    </div>
  );
}

const listenOnce = (event: string, handler: () => void) => listen(event, handler);
