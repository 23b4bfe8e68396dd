// The session pill's root: the pill window's page over the payload the back end gives the window.
import { PillWindowApp } from "../pill/PillWindowApp";

export default function PillRoot() {
  return <PillWindowApp initial={window.__TERVANE_PILL__} />;
}
