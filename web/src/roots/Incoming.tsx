// The request window's root: the request card over the payload the back end gives the window.
import { IncomingWindowApp } from "../incoming/IncomingWindowApp";

export default function IncomingRoot() {
  return <IncomingWindowApp initial={window.__TERVANE_INCOMING__} />;
}
