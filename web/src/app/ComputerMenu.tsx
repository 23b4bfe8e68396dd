// A computer card's "…" menu: AI access (while agents are on), always through the relay, the
// computer's details, editing and removing it.
import { useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { AiAccessMenuItem } from "../agent/AccessMenuItem";
import { useAiStatus } from "../agent/status";
import { relayPreference } from "../viewer/provider";
import type { Computer } from "./adapters";
import { useApp } from "./context";
import { useOpenDialog } from "./dialogs";
import { useDismiss } from "./popover";
import { useToast } from "./Toasts";

const pageStorage = () => {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
};

const ITEMS = '[role^="menuitem"]';

// `own`: the card is this computer's: nothing connects to it, so no way of connecting is offered.
export function ComputerMenu({ computer, own = false }: { computer: Computer; own?: boolean }) {
  const { t } = useApp();
  const toast = useToast();
  // Read here so that the AI item is ready when the menu opens.
  useAiStatus();
  const openDialog = useOpenDialog();
  const [open, setOpen] = useState(false);
  // The relay list names a book's computer by its id.
  const [relay, setRelay] = useState(() => relayPreference(pageStorage()).has(computer.id));
  const wrap = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  // Before the paint: a key made as soon as the menu shows reaches it. Opened from the keyboard or
  // the mouse, the first item takes the focus so arrows and Escape work.
  useLayoutEffect(() => {
    if (open) wrap.current?.querySelector<HTMLElement>(ITEMS)?.focus();
  }, [open]);
  // A press elsewhere closes it where it is; Escape from its items gives the focus back (onKey).
  useDismiss(open, wrap, () => setOpen(false), { scrolls: true });
  const close = () => {
    setOpen(false);
    button.current?.focus();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      return close();
    }
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    const items = [...(wrap.current?.querySelectorAll<HTMLElement>(ITEMS) ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    items[(at + (e.key === "ArrowDown" ? 1 : items.length - 1)) % items.length]?.focus();
  };
  return (
    <div
      className="card-menu-wrap"
      ref={wrap}
      // Tabbing out of the open menu closes it.
      onBlur={(e) => open && !wrap.current?.contains(e.relatedTarget as Node | null) && setOpen(false)}
    >
      <button
        ref={button}
        className="icon-button"
        aria-label={t("card.menu", { name: computer.name })}
        title={t("card.menu", { name: computer.name })}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <span aria-hidden>…</span>
      </button>
      {open && (
        <div className="card-menu" role="menu" aria-label={computer.name} data-popover="" onKeyDown={onKey}>
          <AiAccessMenuItem computerId={computer.id} />
          {!own && (
            <button
              role="menuitemcheckbox"
              aria-checked={relay}
              onClick={() => {
                const pref = relayPreference(pageStorage());
                if (relay) pref.remove(computer.id);
                else pref.add(computer.id);
                setRelay(!relay);
                toast({ title: t(relay ? "toast.relayOff" : "toast.relayOn", { name: computer.name }) });
              }}
            >
              {t("menu.relay")}
            </button>
          )}
          <button role="menuitem" onClick={() => (setOpen(false), openDialog({ kind: "details", computer }))}>
            {t("menu.details")}
          </button>
          <button role="menuitem" onClick={() => (setOpen(false), openDialog({ kind: "edit", computer }))}>
            {t("menu.edit")}
          </button>
          <button role="menuitem" className="danger" onClick={() => (setOpen(false), openDialog({ kind: "remove", computer }))}>
            {t("menu.remove")}
          </button>
        </div>
      )}
    </div>
  );
}
