// A name that others gave themselves, shown inside one of this program's sentences in a bidirectional
// isolate of its own (see shell/names.ts).
import type { ReactNode } from "react";
import { cleanName, NAME } from "../shell/names";

export { cleanName, isolated, NAME } from "../shell/names";

// `text` with the name in place of NAME, isolated; the text as it is when it holds none. A name that
// no account vouches for (`self`: the viewer's own word for its device) is drawn in a frame of its
// own, which shows where it ends whatever marks it holds; the texts give it no quotation marks.
export function withName(text: string, name: string | null | undefined, self = false): ReactNode {
  if (name == null || !text.includes(NAME)) return text;
  const parts = text.split(NAME);
  const out: ReactNode[] = [];
  parts.forEach((p, i) => {
    if (i > 0)
      out.push(
        <bdi key={i} className={self ? "others-name self-name" : "others-name"} translate="no">
          {cleanName(name)}
        </bdi>,
      );
    if (p) out.push(p);
  });
  return <>{out}</>;
}
