// The payload a private window starts with (a window global the back end sets before the page
// loads) and its later versions, pushed as an event.
import { useEffect, useState } from "react";
import { listen } from "../shell/bridge";

export function useWindowPayload<T>(initial: T, event: string): T {
  const [payload, setPayload] = useState<T>(initial);
  useEffect(() => listen<T>(event, (p) => p !== null && p !== undefined && setPayload(p)), [event]);
  return payload;
}
