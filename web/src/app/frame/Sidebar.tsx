// The sidebar: the screens, the book's groups, support, the first steps, this computer's address
// and how it takes connections, the version and the collapse button.
import type { GroupRecord } from "../../shell/computers";
import { groupGlyph } from "../../shell/computers";
import { STEPS } from "../../shell/firstSteps";
import { groupDigits as groupedAddress } from "../../shell/palette";
import type { Route } from "../../shell/routes";
import { timeOfDay } from "../../shell/time";
import type { Computer, HostStatus } from "../adapters";
import { IconButton, ProgressBar } from "../components";
import { useApp } from "../context";
import type { FrameDialog } from "../dialogs";
import type { useFirstSteps, useSupportGoal } from "../Support";
import { VersionChip } from "../UpdateViews";
import { IncomingMode } from "./ThisComputer";

export function Sidebar({ route, go, computers, groups, local, host, goal, checklist, done, setDialog }: {
  route: Route;
  go(r: Route): void;
  computers: Computer[];
  groups: GroupRecord[];
  local: boolean;
  host: HostStatus;
  goal: ReturnType<typeof useSupportGoal>;
  checklist: boolean;
  done: ReturnType<typeof useFirstSteps>;
  setDialog(d: FrameDialog): void;
}) {
  const { t, settings, set, locale } = useApp();
  const collapsed = settings["sidebar-collapsed"];
  const nav: { route: Route; key: string; icon: string; count?: number }[] = [
    { route: { name: "overview" }, key: /*msg*/ "nav.overview", icon: "◎" },
    { route: { name: "computers" }, key: /*msg*/ "nav.computers", icon: "▣", count: computers.length },
    { route: { name: "security-log" }, key: /*msg*/ "nav.securityLog", icon: "◈" },
    { route: { name: "settings" }, key: /*msg*/ "nav.settings", icon: "⚙" },
  ];
  return (
    <nav className={`sidebar${collapsed ? " collapsed" : ""}`} aria-label={t("nav.main")}>
      {nav.map((n) => {
        const current = route.name === n.route.name && !(route.name === "computers" && route.group);
        return (
          <div key={n.key} className="nav-block">
            <button
              className={`nav-item${current ? " current" : ""}`}
              aria-current={current ? "page" : undefined}
              title={collapsed ? t(n.key) : undefined}
              onClick={() => go(n.route)}
            >
              <span className="icon" aria-hidden>{n.icon}</span>
              {!collapsed && <span className="label">{t(n.key)}</span>}
              {!collapsed && n.count !== undefined && <span className="count">{n.count}</span>}
            </button>
            {n.route.name === "computers" && !collapsed && !local && (
              <div className="nav-groups" role="group" aria-labelledby="nav-groups-heading">
                <div className="nav-heading">
                  <span id="nav-groups-heading">{t("nav.section.groups")}</span>
                  <IconButton size="sm" label={t("group.new")} icon="+" onClick={() => setDialog({ kind: "group" })} />
                </div>
                {groups.map((g) => {
                  const here = route.name === "computers" && route.group === g.id;
                  return (
                    <button
                      key={g.id}
                      className={`nav-item nav-group${here ? " current" : ""}`}
                      aria-current={here ? "page" : undefined}
                      onClick={() => go({ name: "computers", group: g.id })}
                    >
                      <span className="icon" aria-hidden>{groupGlyph(g.icon)}</span>
                      <span className="label">{g.name}</span>
                      <span className="count">{computers.filter((c) => c.group === g.id).length}</span>
                    </button>
                  );
                })}
              </div>
            )}
          </div>
        );
      })}
      <div className="grow" />
      <button className="nav-item stacked" title={collapsed ? t("support.title") : undefined} onClick={() => setDialog({ kind: "support" })}>
        <span className="icon" aria-hidden>♥</span>
        {!collapsed && <span className="label">{t("support.title")}</span>}
        {!collapsed && goal && (
          <ProgressBar label={t("support.progress")} value={goal.raised} max={goal.goal} valueText={`${Math.round((Math.min(goal.raised, goal.goal) / goal.goal) * 100)}%`} />
        )}
      </button>
      {checklist && done && (
        <button className="nav-item" title={collapsed ? t("checklist.title") : undefined} onClick={() => setDialog({ kind: "checklist" })}>
          <span className="icon" aria-hidden>☑</span>
          {!collapsed && <span className="label">{t("checklist.title")}</span>}
          {!collapsed && <span className="count">{t("checklist.progress", { done: STEPS.filter((x) => done.has(x)).length, total: STEPS.length })}</span>}
        </button>
      )}
      {!collapsed && host.address && (
        <div className="this-computer">
          <small>{t("settings.address")}</small>
          <code>{groupedAddress(host.address)}</code>
          {host.rotatesAt && <small className="muted" data-rotates>{t("thisComputer.rotates", { time: timeOfDay(new Date(host.rotatesAt), locale) })}</small>}
          <IncomingMode open={() => setDialog({ kind: "unattended" })} />
        </div>
      )}
      <VersionChip collapsed={collapsed} />
      <button className="nav-item" onClick={() => set("sidebar-collapsed", !collapsed)}>
        <span className="icon" aria-hidden>{collapsed ? "»" : "«"}</span>
        {!collapsed && <span className="label">{t(collapsed ? "sidebar.expand" : "sidebar.collapse")}</span>}
      </button>
    </nav>
  );
}
