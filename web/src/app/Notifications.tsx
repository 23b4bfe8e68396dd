// The bell in the header: the update and maintenance items, then the account's notifications, each
// unread until marked read.
import { useMemo, useRef, useState, type ReactNode } from "react";
import { NOTIFICATION_KINDS, rowDetail } from "../account/activity";
import { useAccountNotifications, useMissedRequests } from "../account/Activity";
import { groupDigits } from "../shell/palette";
import { useAccountUi } from "../account/AccountUi";
import { useRelative } from "../account/Devices";
import { defaultStorage } from "../shell/settings";
import { maintenanceItemId, markRead, readIds, updateItemId } from "../shell/notifications";
import { maintenanceMessage } from "../shell/status";
import { nearDate, timeOfDay } from "../shell/time";
import { Button } from "./components";
import { withName } from "./names";
import { useApp } from "./context";
import { useDismiss } from "./popover";
import { useUpdates } from "./Updates";

interface Item {
  id: string;
  title: string;
  body?: ReactNode;
  action?: { label: string; run(): void };
  tone?: "neutral" | "danger";
  when?: string;
}

export function NotificationsBell() {
  const { t, lang, locale } = useApp();
  const { machine, state, maintenance } = useUpdates();
  const storage = useMemo(defaultStorage, []);
  const [read, setRead] = useState(() => readIds(storage));
  const [open, setOpen] = useState(false);
  const wrap = useRef<HTMLDivElement>(null);
  useDismiss(open, wrap, () => setOpen(false));
  const accountItems = useAccountNotifications(useAccountUi().account);
  const missed = useMissedRequests();
  const relative = useRelative();

  const items: Item[] = [];
  const updateId = updateItemId(state);
  if (updateId && (state.kind === "available" || state.kind === "ready"))
    items.push({
      id: updateId,
      title: t(state.kind === "ready" ? "notif.update.ready" : "notif.update", { version: state.update.version }),
      body: state.update.mandatory ? t("notif.update.mandatory") : undefined,
      action:
        state.kind === "ready"
          ? { label: t("banner.update.restart"), run: () => void machine.restart() }
          : { label: t("banner.update.download"), run: () => void machine.download() },
    });
  const maintenanceId = maintenanceItemId(maintenance);
  if (maintenanceId && maintenance.state !== "none") {
    const parts: string[] = [];
    const message = maintenanceMessage(maintenance, lang);
    if (message) parts.push(message);
    const now = new Date();
    const until = maintenance.endsAt !== null ? t("maintenance.until", { time: timeOfDay(new Date(maintenance.endsAt), locale) }) : null;
    if (maintenance.state === "scheduled" && maintenance.startsAt !== null) {
      const start = nearDate(new Date(maintenance.startsAt), now, locale);
      parts.push(until ? t("common.commaPair", { first: start, second: until }) : start);
    } else if (until) parts.push(until);
    items.push({
      id: maintenanceId,
      title: t(maintenance.state === "active" ? "notif.maintenance.active" : "notif.maintenance.scheduled"),
      body: parts.join(" · ") || undefined,
    });
  }
  for (const n of accountItems) {
    const kind = NOTIFICATION_KINDS[n.event]!;
    items.push({
      id: n.id,
      title: t(`notif.account.${n.event}`, { device: n.device ?? t("notif.account.unnamed") }),
      body: kind.body ? t(`notif.account.${n.event}.body`) : undefined,
      tone: kind.tone,
      when: relative(n.at),
    });
  }
  // A request nobody answered in time stays here (the toast of the moment passes), with whom it was from.
  for (const m of missed) {
    const detail = rowDetail({ ...m, ip: null }, groupDigits);
    items.push({
      id: m.id,
      title: t("security.request_missed"),
      body: detail ? withName(t(detail.key, detail.args), detail.name, detail.self) : undefined,
      when: relative(m.at),
    });
  }
  const unread = items.filter((i) => !read.includes(i.id)).length;
  const mark = (ids: string[]) => setRead(markRead(storage, ids));
  const label = unread ? t("topbar.notifications.unread", { count: unread }) : t("topbar.notifications");

  return (
    <div className="bell" ref={wrap}>
      <button className="icon-button" aria-label={label} title={label} aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden>
          <path d="M8 1.5a4.5 4.5 0 0 0-4.5 4.5v3L2 11.5h12L12.5 9V6A4.5 4.5 0 0 0 8 1.5zM6.5 13a1.5 1.5 0 0 0 3 0z" fill="currentColor" />
        </svg>
        {unread > 0 && <span className="badge" aria-hidden>{unread}</span>}
      </button>
      {open && (
        <div className="menu notifications" role="dialog" data-popover="" aria-label={t("topbar.notifications")}>
          <header>
            <strong>{t("topbar.notifications")}</strong>
            {unread > 0 && (
              <button className="link" onClick={() => mark(items.map((i) => i.id))}>{t("topbar.notifications.readAll")}</button>
            )}
          </header>
          {items.length === 0 ? (
            <p className="muted">{t("topbar.notifications.empty")}</p>
          ) : (
            <ul>
              {items.map((i) => (
                <li key={i.id} className={`${read.includes(i.id) ? "" : "unread"}${i.tone === "danger" ? " danger" : ""}`}>
                  <strong>{i.title}</strong>
                  {i.body && <p className="muted">{i.body}</p>}
                  {i.when && <small className="muted">{i.when}</small>}
                  {i.action && (
                    <Button
                      variant="primary"
                      onClick={() => {
                        mark([i.id]);
                        i.action!.run();
                      }}
                    >
                      {i.action.label}
                    </Button>
                  )}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}
