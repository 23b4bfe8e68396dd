import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";

export function Section({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <section className="section" id={id} aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`}>{title}</h2>
      {children}
    </section>
  );
}

export function SwitchRow(props: {
  label: string;
  description?: string;
  checked: boolean;
  disabled?: boolean;
  onChange(v: boolean): void;
}) {
  return (
    <label className="switch-row">
      <span className="switch-text">
        <span>{props.label}</span>
        {props.description && <small>{props.description}</small>}
      </span>
      <input
        type="checkbox"
        role="switch"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange(e.target.checked)}
      />
    </label>
  );
}

export function Segmented<T extends string>(props: {
  label: string;
  value: T;
  options: { value: T; label: string; lang?: string }[];
  onChange(v: T): void;
}) {
  return (
    <div className="segmented" role="radiogroup" aria-label={props.label}>
      {props.options.map((o) => (
        <button
          key={o.value}
          role="radio"
          lang={o.lang}
          aria-checked={o.value === props.value}
          className={o.value === props.value ? "on" : ""}
          onClick={() => props.onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function Banner(props: { tone: "neutral" | "info" | "warning" | "danger"; title: string; description?: string }) {
  return (
    <div className={`banner banner-${props.tone}`} role={props.tone === "danger" ? "alert" : "status"}>
      <strong>{props.title}</strong>
      {props.description && <span>{props.description}</span>}
    </div>
  );
}

// An icon whose label is its tooltip and its accessible name.
export function IconButton(props: {
  label: string;
  icon: ReactNode;
  onClick(): void;
  size?: "sm" | "md";
  tooltip?: boolean;
  disabled?: boolean;
  className?: string;
}) {
  return (
    <button
      type="button"
      className={`icon-button${props.size === "sm" ? " sm" : ""}${props.className ? ` ${props.className}` : ""}`}
      aria-label={props.label}
      title={props.tooltip === false ? undefined : props.label}
      disabled={props.disabled}
      onClick={props.onClick}
    >
      <span aria-hidden>{props.icon}</span>
    </button>
  );
}

// A thin bar from 0 to `max`; screen readers hear its label and value text.
export function ProgressBar(props: { value: number; max: number; label: string; valueText?: string }) {
  const max = Math.max(1, props.max);
  const value = Math.min(max, Math.max(0, props.value));
  return (
    <div
      className="progress"
      role="progressbar"
      aria-label={props.label}
      aria-valuemin={0}
      aria-valuemax={max}
      aria-valuenow={value}
      aria-valuetext={props.valueText}
    >
      <div style={{ width: `${(value / max) * 100}%` }} />
    </div>
  );
}

// A grey block standing in for data that is still loading.
export function Placeholder({ width, height = 12 }: { width?: number | string; height?: number }) {
  return <span className="placeholder-line" aria-hidden style={{ width, height }} />;
}

export function Button(props: {
  variant?: "primary" | "secondary" | "ghost" | "soft" | "danger" | "link";
  children: ReactNode;
  onClick?(): void;
  disabled?: boolean;
  autoFocus?: boolean;
}) {
  // A button with an action of its own is never a form's submit button: otherwise Enter in a field
  // of the form would "click" the first such button (a dialog's Cancel) instead of submitting.
  return (
    <button
      type={props.onClick ? "button" : "submit"}
      className={`button button-${props.variant ?? "secondary"}`}
      disabled={props.disabled}
      autoFocus={props.autoFocus}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}

// What floats above the whole page (a dialog with its backdrop), drawn in a layer of its own at the end
// of the document: a page's own positioned parts (the connect field, a card's menu) are drawn after a
// backdrop that sits among them, and an ancestor that makes a stacking context of its own would hold
// the dialog under its later siblings. Each layer is added as it opens, so the last one opened lies on
// top of those already up (About from the palette over the recovery key).
export function Layer({ children }: { children: ReactNode }) {
  // Added to the document at once, before the first paint: a field's autofocus needs it there.
  const [host] = useState(() => {
    const el = document.createElement("div");
    el.className = "layer";
    document.body.appendChild(el);
    return el;
  });
  useLayoutEffect(() => {
    if (!host.isConnected) document.body.appendChild(host);
    return () => host.remove();
  }, [host]);
  return createPortal(children, host);
}

// A modal panel over a dimmed backdrop; Escape and a press on the backdrop close it. The panel is cut
// out of every session's picture (a native window over the page), which would lie over it otherwise:
// the backdrop says only that the page is dimmed.
export function Dialog(props: {
  className: string;
  labelledBy: string;
  describedBy?: string;
  close(): void;
  children: ReactNode;
  width?: "sm" | "md" | "lg";
}) {
  // The focus goes into the panel when nothing in it took it (a dialog of text and links alone):
  // Escape, heard by the panel, closes it then too.
  const panel = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = panel.current;
    if (el && !el.contains(document.activeElement)) el.focus({ preventScroll: true });
  }, []);
  return (
    <Layer>
    <div className="backdrop" data-rm-backdrop="" onMouseDown={props.close}>
      <div
        ref={panel}
        tabIndex={-1}
        className={`dialog ${props.className}${props.width ? ` dialog-${props.width}` : ""}`}
        role="dialog"
        aria-modal="true"
        data-rm-float=""
        aria-labelledby={props.labelledBy}
        aria-describedby={props.describedBy}
        onMouseDown={(e) => e.stopPropagation()}
        onKeyDown={(e) => e.key === "Escape" && props.close()}
      >
        {props.children}
      </div>
    </div>
    </Layer>
  );
}

// A field's error line. Its place is kept from the start, one line high, and once a longer error was
// shown its place stays that high after the field is right: nothing below moves when an error comes
// or goes, under a pointer already on its way to it.
export function FieldError({ id, text }: { id: string; text: string | null | undefined }) {
  const last = useRef<string | null>(null);
  if (text) last.current = text;
  return (
    <span id={id} className="field-warning field-error" role="alert">
      {text || (last.current && (
        <span className="field-error-space" aria-hidden>
          {last.current}
        </span>
      ))}
    </span>
  );
}
