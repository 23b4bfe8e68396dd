// The request window's root: the payload the back end gave the window, kept current from
// "incoming://data". The request card comes with the incoming-request area.
import { useWindowPayload } from "./payload";

export default function IncomingRoot() {
  const payload = useWindowPayload<unknown>(window.__TERVANE_INCOMING__, "incoming://data");
  const o = (payload && typeof payload === "object" ? payload : {}) as { window_revision?: unknown };
  return (
    <div className="incoming-root" data-revision={typeof o.window_revision === "string" ? o.window_revision : undefined} />
  );
}
