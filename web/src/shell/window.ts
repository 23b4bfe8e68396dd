// The main window's maximized state as the shell reports it, read again on every resize (a maximize
// or a restore resizes the page). Outside the shell the window is never maximized.
import { useEffect, useState } from "react";
import { inShell, invoke } from "./bridge";

export function useMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    if (!inShell()) return;
    let live = true;
    let asked = 0;
    const read = () => {
      const n = ++asked;
      invoke<boolean>("plugin:window|is_maximized").then(
        (m) => live && n === asked && setMaximized(m === true),
        () => {},
      );
    };
    read();
    window.addEventListener("resize", read);
    return () => {
      live = false;
      window.removeEventListener("resize", read);
    };
  }, []);
  return maximized;
}
