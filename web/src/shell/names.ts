// Names that others give themselves (a viewer's device name, the name on its request), shown inside
// this program's own sentences: the name is kept apart from the facts around it, in a bidirectional
// isolate, so that nothing in it can reorder, hide or run into what the sentence says next.

// Stands for the name in a formatted text; the name itself never goes through the formatter.
export const NAME = "\uE000";

// What the host drops from a viewer's name, dropped again for names that reached this page another
// way (older rows, older hosts): C1 controls, format and bidirectional characters, the line and
// paragraph separators, the stand-in above; C0 controls and DEL become blanks.
export function cleanName(s: string): string {
  return s
    .replace(/[\u0080-\u009f\u00ad\u061c\u180e\u200b-\u200f\u2028-\u202e\u2060-\u206f\ufeff\ufff9-\ufffb\ue000]|\udb40[\udc00-\udc7f]/g, "")
    .replace(/[\u0000-\u001f\u007f]/g, " ");
}

// A name for a text that stays text (a title, an accessible label, a line of the pill): cleaned and
// between the first-strong isolate and its end, which nothing left inside it can close early.
export const isolated = (name: string): string => `\u2068${cleanName(name)}\u2069`;
