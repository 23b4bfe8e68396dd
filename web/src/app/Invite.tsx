// The invitation dialog: a text with the download links for each system, copied in one press.
import { useEffect, useRef, useState } from "react";
import { inShell } from "../shell/bridge";
import { defaultStorage, writeRaw } from "../shell/settings";
import { downloadLinksOr, type DownloadLinks } from "../shell/status";
import type { Adapters } from "./adapters";
import { Button, Dialog } from "./components";
import { useApp } from "./context";
import { useToast } from "./Toasts";
import { INVITED_EVENT } from "./dialogs";

// Read on the first opening and kept for the app's lifetime.
let kept: Promise<DownloadLinks> | null = null;

export function readDownloadLinks(adapters: Adapters): Promise<DownloadLinks> {
  if (!kept)
    kept = (inShell() ? adapters.content.downloadLinks() : Promise.resolve(null)).then(downloadLinksOr, () =>
      downloadLinksOr(null),
    );
  return kept;
}

export function InviteDialog({ adapters, close }: { adapters: Adapters; close(): void }) {
  const { t } = useApp();
  const toast = useToast();
  const [links, setLinks] = useState<DownloadLinks | null>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    let on = true;
    readDownloadLinks(adapters).then((l) => on && setLinks(l));
    return () => {
      on = false;
    };
  }, [adapters]);
  const text = links ? t("invite.message", { ...links }) : "";
  const copy = () =>
    navigator.clipboard.writeText(text).then(
      () => {
        writeRaw(defaultStorage(), "history.invited", true);
        window.dispatchEvent(new Event(INVITED_EVENT));
        toast({ title: t("invite.copied") });
        close();
      },
      () => {},
    );
  return (
    <Dialog className="invite" labelledBy="invite-title" describedBy="invite-body" close={close}>
      <h1 id="invite-title">{t("nav.invite")}</h1>
      <p id="invite-body" className="muted">{t("invite.body")}</p>
      <textarea
        ref={area}
        aria-label={t("invite.preview")}
        readOnly
        rows={5}
        value={text}
        onFocus={() => area.current?.select()}
      />
      <footer>
        <Button onClick={close}>{t("common.cancel")}</Button>
        <Button variant="primary" disabled={!links} onClick={() => void copy()}>
          {t("invite.copy")}
        </Button>
      </footer>
    </Dialog>
  );
}
