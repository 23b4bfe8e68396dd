// An element rendered with autoFocus takes the focus when it is added, as the dialogs expect (Escape
// and the keys reach a dialog only from inside it). The UI runtime only sets the attribute, which the
// browser heeds once per page load, so each new element that has it is focused here once it is in
// the document.
import { options, type RefCallback, type RefObject, type VNode } from "preact";

type OwnRef = RefCallback<Element> | RefObject<Element>;

const focused = new WeakSet<Element>();

function focusOnce(el: Element | null) {
  if (!el || focused.has(el)) return;
  focused.add(el);
  // The element's tree is attached when the render that made it ends.
  queueMicrotask(() => {
    if (el.isConnected && el instanceof HTMLElement) el.focus();
  });
}

// One wrapper per ref the element already had, so an unchanged ref stays the same function.
const wrappers = new WeakMap<object, (el: Element | null) => void>();
function withFocus(own: OwnRef): (el: Element | null) => void {
  let wrapper = wrappers.get(own);
  if (!wrapper) {
    wrapper = (el) => {
      if (typeof own === "function") own(el);
      else (own as { current: Element | null }).current = el;
      focusOnce(el);
    };
    wrappers.set(own, wrapper);
  }
  return wrapper;
}

const next = options.vnode;
options.vnode = (vnode: VNode) => {
  const props = vnode.props as { autoFocus?: unknown; autofocus?: unknown };
  if (typeof vnode.type === "string" && (props.autoFocus || props.autofocus)) {
    const own = vnode.ref as OwnRef | null | undefined;
    vnode.ref = own ? withFocus(own) : focusOnce;
  }
  next?.(vnode);
};
