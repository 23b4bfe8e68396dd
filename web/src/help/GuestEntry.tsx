// The way into one-time help from the required sign-in screen, offered only where help can run.
import { useEffect, useState } from "react";
import { useApp } from "../app/context";
import { assistance } from "./bridge";
import "./help.css";

export function GuestEntry({ onOpen }: { onOpen(): void }) {
  const { t } = useApp();
  const [available, setAvailable] = useState(false);
  useEffect(() => {
    let live = true;
    assistance.capabilities().then(
      (c) => live && setAvailable(c.available),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  if (!available) return null;
  return (
    <button type="button" className="guest-entry" onClick={onOpen}>
      {t("guest.entry")}
    </button>
  );
}
