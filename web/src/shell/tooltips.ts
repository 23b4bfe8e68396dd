// The window's tooltips are drawn by the page. The web view's own tooltip (from a `title`) is beyond
// the page's reach: it takes its text when the pointer moves, shows over whatever opened meanwhile
// (a button's own menu, a popover) and stays there while the pointer rests, however the page changes.
// So no element keeps a `title`: each becomes `data-tip`, shown here after the pointer rests on it,
// and never while its own menu is open or over another open popover (an element marked
// `data-popover`), nor again before the pointer has left the element it pressed.
import { options, type VNode } from "preact";

const DELAY_MS = 600;
const GAP = 8;

// Whether children hold text of their own that names the element (text under aria-hidden does not).
function hasText(children: unknown): boolean {
  if (typeof children === "string") return children.trim() !== "";
  if (typeof children === "number") return true;
  if (Array.isArray(children)) return children.some(hasText);
  if (children && typeof children === "object" && "props" in children) {
    const props = (children as VNode<Record<string, unknown>>).props;
    return !props["aria-hidden"] && hasText(props.children);
  }
  return false;
}

// Element vnodes hand their `title` to `data-tip`; one named by nothing else is named by it.
export function moveTitles() {
  const previous = options.vnode;
  options.vnode = (vnode: VNode) => {
    const props = vnode.props as Record<string, unknown> | null;
    if (typeof vnode.type === "string" && props && "title" in props) {
      const title = props.title;
      delete props.title;
      if (typeof title === "string" && title !== "") {
        props["data-tip"] = title;
        if (!props["aria-label"] && !props["aria-labelledby"] && !hasText(props.children)) props["aria-label"] = title;
      }
    }
    previous?.(vnode);
  };
}

export function installTooltips(doc: Document = document) {
  moveTitles();
  const win = doc.defaultView!;
  let tip: HTMLElement | null = null;
  let target: Element | null = null;
  let pressed: Element | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const hide = () => {
    clearTimeout(timer);
    timer = undefined;
    tip?.remove();
    tip = null;
  };
  // No tooltip for a control whose popup is open, nor outside an open popover.
  const allowed = (el: Element) =>
    el.getAttribute("aria-expanded") !== "true" &&
    [...doc.querySelectorAll("[data-popover]")].every((p) => p.contains(el));
  const show = (el: Element) => {
    const text = el.getAttribute("data-tip");
    if (!text || !el.isConnected || !allowed(el)) return;
    tip = doc.createElement("div");
    tip.className = "tooltip";
    tip.setAttribute("role", "tooltip");
    // Over a session's picture the native window would hide it: marked, it gets a hole there.
    tip.setAttribute("data-rm-float", "");
    tip.textContent = text;
    doc.body.append(tip);
    const r = el.getBoundingClientRect();
    const t = tip.getBoundingClientRect();
    const width = doc.documentElement.clientWidth;
    const height = doc.documentElement.clientHeight;
    const left = Math.max(GAP, Math.min(r.left + r.width / 2 - t.width / 2, width - t.width - GAP));
    const below = r.bottom + GAP;
    const top = below + t.height <= height - GAP ? below : Math.max(GAP, r.top - GAP - t.height);
    tip.style.left = `${Math.round(left)}px`;
    tip.style.top = `${Math.round(top)}px`;
  };

  doc.addEventListener("pointerover", (e) => {
    const el = (e.target as Element | null)?.closest?.("[data-tip]") ?? null;
    if (el === target) return;
    hide();
    target = el;
    if (pressed && !pressed.contains(el)) pressed = null;
    if (el && el !== pressed) timer = setTimeout(() => show(el), DELAY_MS);
  });
  doc.addEventListener("pointerout", (e) => {
    const to = (e.relatedTarget as Element | null)?.closest?.("[data-tip]") ?? null;
    if (to === target) return;
    hide();
    target = null;
    if (pressed && !pressed.contains(to)) pressed = null;
  });
  // A press, a key, a scroll or a wheel takes the tooltip away; the pressed element's stays away
  // until the pointer has left it.
  doc.addEventListener("pointerdown", () => {
    hide();
    pressed = target;
  }, true);
  doc.addEventListener("keydown", hide, true);
  doc.addEventListener("wheel", hide, { capture: true, passive: true });
  doc.addEventListener("scroll", hide, true);
  win.addEventListener("blur", hide);
  // A popover that opens by other means (a key, the program) takes it away too.
  new MutationObserver(() => {
    if (tip && target && (!target.isConnected || !allowed(target))) hide();
  }).observe(doc.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["aria-expanded", "data-popover"] });
}
