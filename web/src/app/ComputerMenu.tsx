// A computer card's "…" menu. With nothing to offer (agents off) the card has no menu button at all.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { AiAccessMenuItem, aiAccessShown } from "../agent/AccessMenuItem";
import { useAiStatus } from "../agent/status";
import type { Computer } from "./adapters";
import { useApp } from "./context";

const ITEMS = '[role^="menuitem"]';

export function ComputerMenu({ computer }: { computer: Computer }) {
  const { t } = useApp();
  const status = useAiStatus();
  const [open, setOpen] = useState(false);
  const wrap = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!open) return;
    // Opened from the keyboard or the mouse, the first item takes the focus so arrows and Escape work.
    wrap.current?.querySelector<HTMLElement>(ITEMS)?.focus();
    const away = (e: MouseEvent) => !wrap.current?.contains(e.target as Node) && setOpen(false);
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [open]);
  if (!aiAccessShown(status)) return null;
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
        <div className="card-menu" role="menu" aria-label={computer.name} onKeyDown={onKey}>
          <AiAccessMenuItem computerId={computer.id} />
        </div>
      )}
    </div>
  );
}
