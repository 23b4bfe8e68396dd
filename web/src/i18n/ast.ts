// A compiled message: literal text and the places where arguments go. The catalogues are parsed into
// this form when the front end is built, so the page carries no message parser.
export type Part =
  | string
  | { t: "arg"; n: string }
  | { t: "hash" }
  | { t: "plural"; n: string; opts: Record<string, Msg> }
  | { t: "select"; n: string; opts: Record<string, Msg> };
export type Msg = Part[];
export type Catalogue = Record<string, Msg>;
