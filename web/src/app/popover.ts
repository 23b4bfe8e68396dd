import { useLayoutEffect, type RefObject } from "react";

// A header popover goes with Escape, a press or the focus anywhere else (a dialog or the palette that
// opens takes it), a scroll of the page under it and a change of page. Listened for from the moment it
// is drawn: an effect runs only after the paint, and on a busy machine a press made as soon as the
// popover shows came before it and was lost. One that scrolls with the page (`scrolls`: a card's
// menu) stays through a scroll: its first item's focus scrolls it into view as it opens.
export function useDismiss(open: boolean, wrap: RefObject<HTMLElement>, close: () => void, { scrolls = false } = {}) {
  useLayoutEffect(() => {
    if (!open) return;
    const outside = (e: Event) => !wrap.current?.contains(e.target as Node) && close();
    const key = (e: Event) => (e as KeyboardEvent).key === "Escape" && close();
    const heard: [EventTarget, string, (e: Event) => unknown, boolean][] = [
      [document, "mousedown", outside, false],
      [document, "focusin", outside, false],
      [document, "keydown", key, false],
      [window, "hashchange", close, false],
      [window, "popstate", close, false],
    ];
    if (!scrolls) heard.push([document, "scroll", outside, true]);
    for (const [target, event, handler, capture] of heard) target.addEventListener(event, handler, capture);
    return () => {
      for (const [target, event, handler, capture] of heard) target.removeEventListener(event, handler, capture);
    };
  }, [open]);
}
