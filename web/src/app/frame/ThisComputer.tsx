// This computer as the frame shows it: its entry in the book, and how it takes connections.
import type { AccountOps } from "../../account/adaptor";
import { incomingModeKey, unattendedState } from "../../host/model";
import { useHostStore } from "../../host/shared";
import type { Computer } from "../adapters";
import { useApp } from "../context";

// Whether a computer of the book is this one: the book's own entry for this computer's host, or the
// address this computer has now.
export function isThisComputer(c: Computer, account: AccountOps, address: string | null): boolean {
  return ownComputerId(account) === c.id || (!!address && c.address === address);
}

export function ownComputerId(account: AccountOps): string | null {
  const own = account.ownHost.state;
  return own.state === "synced" || own.state === "excluded" || own.state === "pending" ? own.computer_id ?? null : null;
}

// How this computer takes connections, from the host's live settings, with the way to the
// unattended-access set-up; nothing while the host has not answered.
export function IncomingMode({ open }: { open(): void }) {
  const { t } = useApp();
  const s = useHostStore().settings;
  if (!s) return null;
  return (
    <>
      <small className="muted this-computer-mode">
        {t("common.labelValue", { label: t("thisComputer.mode.label"), value: t(incomingModeKey(s.unattended, s.accept)) })}
      </small>
      <button className="button-link this-computer-unattended" data-state={unattendedState(s)} onClick={open}>
        {t("unattended.title")}
      </button>
    </>
  );
}
