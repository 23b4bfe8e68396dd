// The banners at the top of the home column: the password storage, no internet, no address service,
// maintenance, a relay in trouble, an update.
import { useEffect, useState } from "react";
import { KeyringBanner, useStorageHealth } from "../account/storage";
import type { Adapters, ServiceState, UpdateState } from "./adapters";
import { Button } from "./components";
import { useApp } from "./context";

export function Banners({ adapters }: { adapters: Adapters }) {
  const { t } = useApp();
  const [state, setState] = useState<ServiceState | null>(null);
  const [update, setUpdate] = useState<UpdateState | null>(null);
  const [hidden, setHidden] = useState<string[]>([]);
  const storage = useStorageHealth();
  useEffect(() => {
    adapters.api.serviceState().then(setState, () => setState(null));
    adapters.updater.state().then(setUpdate, () => setUpdate(null));
  }, [adapters, storage.epoch]);
  const shown: { id: string; tone: "info" | "warning" | "danger"; title: string; body?: string; action?: string; dismiss?: boolean }[] = [];
  if (state && !state.internet) shown.push({ id: "offline", tone: "warning", title: t("banner.offline"), body: t("banner.offline.body") });
  else if (state && !state.addressService)
    shown.push({ id: "rendezvous", tone: "warning", title: t("banner.rendezvous"), body: t("banner.rendezvous.body") });
  if (state?.maintenance === "active")
    shown.push({ id: "maintenance", tone: "warning", title: t("banner.maintenance.active"), body: t("banner.maintenance.active.body") });
  if (state?.service === "degraded")
    shown.push({
      id: "service",
      tone: "warning",
      title: t("banner.service.degraded", { region: state.region }),
      body: t("banner.service.body"),
      action: t("banner.service.page"),
      dismiss: true,
    });
  if (update?.available)
    shown.push({
      id: "update",
      tone: "info",
      title: t("banner.update", { version: update.available.version }),
      action: t("banner.update.download"),
      dismiss: true,
    });
  const visible = shown.filter((b) => !hidden.includes(b.id));
  if (!visible.length && !storage.failed) return null;
  return (
    <section className="banners" aria-label={t("banners.label")}>
      <KeyringBanner />
      {visible.map((b) => (
        <div key={b.id} className={`banner banner-${b.tone}`} role={b.tone === "danger" ? "alert" : "status"}>
          <div className="banner-text">
            <strong>{b.title}</strong>
            {b.body && <span>{b.body}</span>}
          </div>
          {b.action && <Button variant={b.tone === "info" ? "primary" : "secondary"}>{b.action}</Button>}
          {b.dismiss && (
            <button className="icon-button" aria-label={t("banner.dismiss")} title={t("banner.dismiss")} onClick={() => setHidden((h) => [...h, b.id])}>
              ✕
            </button>
          )}
        </div>
      ))}
    </section>
  );
}
