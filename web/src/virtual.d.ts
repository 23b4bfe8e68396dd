// One language's compiled catalogue, made when the front end is built.
declare module "virtual:catalogue/*" {
  import type { Catalogue } from "./i18n/ast";
  const catalogue: Catalogue;
  export default catalogue;
}

// The greeting's word in every language (plain text), shown in turn on the sign-in screen.
declare module "virtual:greetings" {
  const greetings: Record<"ru" | "en" | "zh", string | undefined>;
  export default greetings;
}
