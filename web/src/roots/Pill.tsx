// The session pill's root: the payload the back end gave the window, kept current from "pill://data".
// The pill's screen itself comes with the remote-help area; the root keeps the window transparent.
import { useWindowPayload } from "./payload";

export default function PillRoot() {
  const payload = useWindowPayload<unknown>(window.__TERVANE_PILL__, "pill://data");
  const o = (payload && typeof payload === "object" ? payload : {}) as { state?: unknown };
  return <div className="pill-root" data-state={typeof o.state === "string" ? o.state : undefined} />;
}
