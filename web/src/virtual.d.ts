// One language's compiled catalogue, made when the front end is built.
declare module "virtual:catalogue/*" {
  import type { Catalogue } from "./i18n/ast";
  const catalogue: Catalogue;
  export default catalogue;
}

