// The banners at the top of the home column, in their order: no internet or no address service,
// maintenance and the server, the relay status, the update.
import { useEffect, useState } from "react";
import { useStorageHealth } from "../account/storage";
import { openLink, siteLink } from "../shell/links";
import { maintenanceBanner, maintenanceKey, maintenanceMessage, relayProblem, serverUnreachable } from "../shell/status";
import { nearDate, timeOfDay } from "../shell/time";
import { updateBanner } from "../shell/updates";
import type { Adapters, ServiceState } from "./adapters";
import { Button } from "./components";
import { useApp } from "./context";
import { useUpdates } from "./Updates";

interface Shown {
  id: string;
  tone: "neutral" | "info" | "warning" | "danger";
  title: string;
  body?: string;
  action?: { label: string; run(): void; primary?: boolean };
  dismiss?: string;
}

// The clock the scheduled maintenance is checked against: it ticks every minute.
function useMinuteClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const i = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(i);
  }, []);
  return now;
}

export function Banners({ adapters }: { adapters: Adapters }) {
  const { t, lang, locale } = useApp();
  const { machine, state: update, maintenance, statusFailures, dismissed, dismiss } = useUpdates();
  const [state, setState] = useState<ServiceState | null>(null);
  const now = useMinuteClock();
  // The relay status, from the content member, read with the service status.
  const [relays, setRelays] = useState<unknown>(null);
  useEffect(() => {
    let on = true;
    const read = () => adapters.content.relayStatus().then((r) => on && setRelays(r), () => {});
    void read();
    const i = setInterval(read, 60_000);
    return () => {
      on = false;
      clearInterval(i);
    };
  }, [adapters]);
  // A storage retry that worked reads everything again.
  const { epoch } = useStorageHealth();
  useEffect(() => {
    let on = true;
    const read = () => adapters.api.serviceState().then((s) => on && setState(s), () => {});
    void read();
    const i = setInterval(read, 15_000);
    // The address service comes and goes with the host's online flag: no need to wait for the next round.
    const off = adapters.engine.onHostStatus(() => void read());
    return () => {
      on = false;
      clearInterval(i);
      off();
    };
  }, [adapters, epoch]);

  const shown: Shown[] = [];
  if (state && !state.internet) shown.push({ id: "offline", tone: "neutral", title: t("banner.offline"), body: t("banner.offline.body") });
  else if (state && !state.addressService)
    shown.push({ id: "rendezvous", tone: "neutral", title: t("banner.rendezvous"), body: t("banner.rendezvous.body") });

  const m = maintenanceBanner(maintenance, now, dismissed);
  const until = maintenance.endsAt !== null ? t("maintenance.until", { time: timeOfDay(new Date(maintenance.endsAt), locale) }) : null;
  const message = maintenanceMessage(maintenance, lang);
  if (m === "active")
    shown.push({
      id: "maintenance",
      tone: "warning",
      title: t("banner.maintenance.active"),
      body: (message ?? t("banner.maintenance.active.body")) + (until ? " " + until : ""),
    });
  else if (m === "scheduled") {
    const start = nearDate(new Date(maintenance.startsAt!), new Date(now), locale);
    shown.push({
      id: "maintenance",
      tone: "info",
      title: t("banner.maintenance.scheduled", { when: until ? t("common.commaPair", { first: start, second: until }) : start }),
      body: message ?? t("banner.maintenance.scheduled.body"),
      dismiss: maintenanceKey(maintenance),
    });
  }
  if (serverUnreachable(statusFailures, state?.internet ?? true, maintenance.state === "active"))
    shown.push({ id: "server", tone: "warning", title: t("banner.server.unreachable"), body: t("banner.server.unreachable.body") });

  const relay = relayProblem(relays);
  if (relay && !dismissed.includes("service"))
    shown.push({
      id: "service",
      tone: "warning",
      title: t(relay.kind === "outage" ? "banner.service.outage" : "banner.service.degraded", { region: relay.region }),
      body: t("banner.service.body"),
      action: { label: t("banner.service.page"), run: () => void openLink(siteLink("/status")) },
      dismiss: "service",
    });

  const u = updateBanner(update, dismissed.includes("update"));
  if (u?.kind === "ready")
    shown.push({
      id: "update",
      tone: u.mandatory ? "warning" : "info",
      title: t("banner.update.ready", { version: u.version }),
      body: t("banner.update.ready.body"),
      action: { label: t("banner.update.restart"), run: () => void machine.restart(), primary: true },
      dismiss: u.mandatory ? undefined : "update",
    });
  else if (u?.kind === "available")
    shown.push({
      id: "update",
      tone: u.mandatory ? "warning" : "info",
      title: t("banner.update", { version: u.version }),
      action: { label: t("banner.update.download"), run: () => void machine.download(), primary: true },
      dismiss: u.mandatory ? undefined : "update",
    });

  if (!shown.length) return null;
  return (
    <section className="banners" aria-label={t("banners.label")}>
      {shown.map((b) => (
        <div key={b.id} className={`banner banner-${b.tone}`} data-banner={b.id} role={b.tone === "danger" ? "alert" : "status"}>
          <div className="banner-text">
            <strong>{b.title}</strong>
            {b.body && <span>{b.body}</span>}
          </div>
          {b.action && (
            <Button variant={b.action.primary ? "primary" : "ghost"} onClick={b.action.run}>
              {b.action.label}
            </Button>
          )}
          {b.dismiss && (
            <button className="icon-button" aria-label={t("banner.dismiss")} title={t("banner.dismiss")} onClick={() => dismiss(b.dismiss!)}>
              ✕
            </button>
          )}
        </div>
      ))}
    </section>
  );
}
