// The command palette (Ctrl+K): an address to connect to, computers, sections and actions.
import { useEffect, useMemo, useRef, useState } from "react";
import { addressItem, groupDigits, matchComputers, matchSections, rankByWord } from "../shell/palette";
import type { Route } from "../shell/routes";
import type { Computer } from "./adapters";
import { Layer } from "./components";
import { useApp } from "./context";

interface Item {
  id: string;
  label: string;
  // The words the typed text is matched against, when they are not the label's.
  words?: string;
  run?(): void;
  // When it heads the list, Enter runs nothing until an arrow chooses: what the words asked for is
  // this statement, not the next item that happens to run.
  holds?: boolean;
}

export function Palette(props: {
  computers: Computer[];
  go(r: Route): void;
  copyAddress(): void;
  openAbout(): void;
  // Absent while nobody is signed in, and with it the account's pages: no book, no account.
  openAdd?(): void;
  // Opens a session tab for the address (the viewer area's session screen fills it).
  connect(address: string, name: string): void;
  close(): void;
}) {
  const { t, theme, set } = useApp();
  const [text, setText] = useState("");
  const [sel, setSel] = useState(0);
  // Whether the arrows moved the choice since the text last changed.
  const [moved, setMoved] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);

  const items = useMemo(() => {
    const out: Item[] = [];
    const addr = addressItem(text);
    if (addr?.kind === "connect")
      out.push({ id: "connect", label: t("palette.connectTo", { address: addr.shown }), run: () => props.connect(addr.shown, addr.shown) });
    if (addr?.kind === "need-digits") out.push({ id: "digits", label: t("palette.needDigits") });
    // Computers, sections and actions, those naming the typed text as a whole word first.
    const found: Item[] = [];
    // A computer whose name another shares is named with its address too.
    const shared = (c: { id: string; name: string }) => props.computers.some((o) => o.id !== c.id && o.name === c.name);
    for (const c of matchComputers(text, props.computers))
      found.push({ id: c.id, label: shared(c) ? `${c.name} · ${groupDigits(c.address)}` : c.name, words: c.name, run: () => props.connect(c.address, c.name) });
    const sections: { name: string; route: Route }[] = [
      { name: t("nav.overview"), route: { name: "overview" } },
      { name: t("nav.computers"), route: { name: "computers" } },
      { name: t("nav.securityLog"), route: { name: "security-log" } },
      { name: t("nav.settings"), route: { name: "settings" } },
    ];
    if (props.openAdd)
      sections.push({ name: t("account.account"), route: { name: "account" } }, { name: t("account.devices"), route: { name: "devices" } });
    for (const s of matchSections(text, sections))
      found.push({ id: `go-${s.route.name}`, label: t("palette.goTo", { section: s.name }), run: () => props.go(s.route) });
    const actions: Item[] = [
      { id: "copy", label: t("palette.action.copyAddress"), run: props.copyAddress },
      // Adding asked for while nobody is signed in is answered by what it needs, which runs nothing.
      props.openAdd
        ? { id: "add", label: t("palette.action.add"), run: props.openAdd }
        : { id: "needs-account", label: t("thisComputer.noAccount.book"), words: t("palette.action.add"), holds: true },
      { id: "theme", label: t("palette.action.theme"), run: () => set("theme", theme === "dark" ? "light" : "dark") },
      { id: "about", label: t("palette.action.about"), run: props.openAbout },
    ];
    const folded = text.trim().toLowerCase().replace(/\s+/g, " ");
    const said = (a: Item) => (a.words ?? a.label).toLowerCase().includes(folded);
    found.push(...actions.filter((a) => (folded ? said(a) : a.run)));
    out.push(...rankByWord(text, found, (i) => i.words ?? i.label));
    return out;
  }, [text, props, t, theme, set]);

  const selectable = items.filter((i) => i.run);
  // When what the words ask for runs nothing, Enter runs nothing either until an arrow chooses.
  const held = !!items[0]?.holds && !moved;
  const current = selectable.length && !held ? selectable[((sel % selectable.length) + selectable.length) % selectable.length] : undefined;
  const run = (i: Item | undefined) => {
    if (!i?.run) return;
    i.run();
    setText("");
    props.close();
  };
  return (
    <Layer>
    <div className="backdrop" onMouseDown={props.close}>
      <div
        className="dialog palette"
        role="dialog"
        aria-modal="true"
        aria-label={t("palette.title")}
        onMouseDown={(e) => e.stopPropagation()}
        onKeyDown={(e) => {
          if (held && (e.key === "ArrowDown" || e.key === "ArrowUp")) setMoved(true);
          else if (e.key === "ArrowDown") setSel((s) => s + 1);
          else if (e.key === "ArrowUp") setSel((s) => s - 1);
          else if (e.key === "Enter") run(current);
          else if (e.key === "Escape") props.close();
          else return;
          e.preventDefault();
        }}
      >
        <input
          ref={input}
          value={text}
          placeholder={t("palette.placeholder")}
          onChange={(e) => {
            setText(e.target.value);
            setSel(0);
            setMoved(false);
          }}
        />
        <ul role="listbox">
          {items.map((i) => (
            <li
              key={i.id}
              role="option"
              aria-selected={i === current}
              aria-disabled={!i.run}
              className={i === current ? "on" : i.run ? "" : "hint"}
              onMouseEnter={() => i.run && (setSel(selectable.indexOf(i)), setMoved(true))}
              onClick={() => run(i)}
            >
              {i.label}
            </li>
          ))}
          {items.length === 0 && <li className="hint">{t("palette.empty")}</li>}
        </ul>
        <footer className="muted">{t("palette.hint")}</footer>
      </div>
    </div>
    </Layer>
  );
}
