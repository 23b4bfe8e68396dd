// Parser of the ICU message texts of the catalogues: "{name}", "{n, plural, one {…} other {…}}" with
// "#" for the number, "{w, select, a {…} other {…}}", and apostrophe quoting ("''" is one apostrophe,
// "'{'" a literal brace). Errors name the offset, so the catalogue check can point at the text.
import type { Msg, Part } from "../src/i18n/ast";

export class MessageError extends Error {}

export function parseMessage(text: string): Msg {
  let i = 0;
  const fail = (why: string): never => {
    throw new MessageError(`${why} at ${i} in ${JSON.stringify(text)}`);
  };
  const ws = () => {
    while (i < text.length && /\s/.test(text[i]!)) i++;
  };
  const ident = (): string => {
    ws();
    const m = /^[A-Za-z0-9_=-]+/.exec(text.slice(i));
    if (!m) fail("a name expected");
    i += m![0].length;
    ws();
    return m![0];
  };
  const body = (inPlural: boolean, nested: boolean): Msg => {
    const out: Msg = [];
    let lit = "";
    const flush = () => {
      if (lit) out.push(lit);
      lit = "";
    };
    while (i < text.length) {
      const c = text[i]!;
      if (c === "'") {
        if (text[i + 1] === "'") {
          lit += "'";
          i += 2;
        } else if (text[i + 1] === "{" || text[i + 1] === "}" || (inPlural && text[i + 1] === "#")) {
          const end = text.indexOf("'", i + 1);
          if (end < 0) fail("an unclosed quote");
          lit += text.slice(i + 1, end);
          i = end + 1;
        } else {
          lit += c;
          i++;
        }
      } else if (c === "}") {
        if (!nested) fail("an unmatched }");
        break;
      } else if (c === "#" && inPlural) {
        flush();
        out.push({ t: "hash" });
        i++;
      } else if (c === "{") {
        flush();
        i++;
        out.push(placeholder());
      } else {
        lit += c;
        i++;
      }
    }
    flush();
    return out;
  };
  const placeholder = (): Part => {
    const name = ident();
    if (text[i] === "}") {
      i++;
      return { t: "arg", n: name };
    }
    if (text[i] !== ",") fail("a , or } expected");
    i++;
    const kind = ident();
    if (kind !== "plural" && kind !== "select") fail(`an unknown kind ${kind}`);
    if (text[i] !== ",") fail("a , expected");
    i++;
    const opts: Record<string, Msg> = {};
    ws();
    while (text[i] !== "}") {
      if (i >= text.length) fail("an unclosed choice");
      const key = ident();
      if (key in opts) fail(`the option ${key} twice`);
      if (text[i] !== "{") fail("{ expected");
      i++;
      opts[key] = body(kind === "plural", true);
      if (text[i] !== "}") fail("} expected");
      i++;
      ws();
    }
    i++;
    if (!("other" in opts)) fail("no other option");
    return kind === "plural" ? { t: "plural", n: name, opts } : { t: "select", n: name, opts };
  };
  const msg = body(false, false);
  if (i !== text.length) fail("text after the end");
  return msg;
}

// The names of the arguments a message uses, with the kind each is used as.
export function argumentsOf(msg: Msg, into = new Map<string, string>()): Map<string, string> {
  for (const p of msg) {
    if (typeof p === "string" || p.t === "hash") continue;
    if (p.t === "arg") {
      if (!into.has(p.n)) into.set(p.n, "text");
    } else {
      into.set(p.n, p.t);
      for (const o of Object.values(p.opts)) argumentsOf(o, into);
    }
  }
  return into;
}

// The plural option names a message uses.
export function pluralKeys(msg: Msg, into: string[] = []): string[] {
  for (const p of msg) {
    if (typeof p === "string" || p.t === "hash" || p.t === "arg") continue;
    if (p.t === "plural") into.push(...Object.keys(p.opts));
    for (const o of Object.values(p.opts)) pluralKeys(o, into);
  }
  return into;
}
