declare module "virtual:catalogues" {
  import type { Catalogue } from "./i18n/ast";
  const catalogues: Record<"ru" | "en" | "zh", Catalogue>;
  export default catalogues;
}
