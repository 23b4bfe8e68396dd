// The tab strip: the home tab, a tab per open session (moved by dragging or the keyboard, closed by
// its cross), the new-tab button and the window buttons.
import { useState } from "react";
import { AgentTabBadge } from "../../agent/AgentIndicator";
import { roundTripValue } from "../../i18n/format";
import type { Route } from "../../shell/routes";
import { HOME, tabKey, type SessionTab } from "../../shell/tabs";
import { targetName } from "../../viewer/address";
import { qualityOf } from "../../viewer/sessions";
import type { ViewerApi } from "../../viewer/useViewer";
import { qualityArgs, qualityKey } from "../../viewer/Viewer";
import { useApp } from "../context";
import { WindowButtons } from "./WindowButtons";

export function TabStrip({ viewer, active, setActive, home, sessions, closeTab, go }: {
  viewer: ViewerApi;
  active: string;
  setActive(id: string): void;
  home(): void;
  sessions: SessionTab[];
  closeTab(id: string, focus: string): void;
  go(r: Route): void;
}) {
  const { t } = useApp();
  const [announced, setAnnounced] = useState("");
  const onTabKey = (e: React.KeyboardEvent, id: string) => {
    const r = tabKey(e, id, sessions);
    if (r.kind === "none") return;
    e.preventDefault();
    e.stopPropagation();
    if (r.kind === "focus") document.getElementById(`tab-${r.id}`)?.focus();
    else if (r.kind === "close") closeTab(r.id, r.focus);
    else {
      r.tabs.forEach((x, i) => viewer.move(x.id, i));
      // The same text twice is read twice: the region is emptied first.
      setAnnounced("");
      requestAnimationFrame(() => setAnnounced(t("tabs.moved", r.announce)));
    }
  };
  return (
    <>
      <div className="tabstrip">
        <div className="tabs" role="tablist" aria-label={t("tabs.label")} title={t("tabs.next")}>
          <div
            id={`tab-${HOME}`}
            className={`tab home${active === HOME ? " active" : ""}`}
            role="tab"
            aria-selected={active === HOME}
            tabIndex={active === HOME ? 0 : -1}
            onClick={home}
            onKeyDown={(e) => onTabKey(e, HOME)}
          >
            <span className="mark" aria-hidden>◆</span>
            <span>{t("app.name")}</span>
          </div>
          {viewer.list.sessions.map((s) => ({ s, x: { id: s.id, name: targetName(s.target) } })).map(({ s, x }) => (
            <div
              key={x.id}
              id={`tab-${x.id}`}
              className={`tab session${active === x.id ? " active" : ""}`}
              role="tab"
              aria-selected={active === x.id}
              aria-controls={`panel-${x.id}`}
              tabIndex={active === x.id ? 0 : -1}
              title={[x.name, s.target.address.replace(/(\d{3})(?=\d)/g, "$1 "), t(`viewer.path.${s.path}`), s.rttMs !== undefined ? t("unit.ms", { value: roundTripValue(s.rttMs) }) : ""].filter(Boolean).join(" · ")}
              onClick={() => setActive(x.id)}
              onKeyDown={(e) => onTabKey(e, x.id)}
              draggable
              onDragStart={(e) => e.dataTransfer.setData("application/x-quilmar-tab", x.id)}
              onDragOver={(e) => e.dataTransfer.types.includes("application/x-quilmar-tab") && e.preventDefault()}
              onDrop={(e) => {
                const dragged = e.dataTransfer.getData("application/x-quilmar-tab");
                if (!dragged || dragged === x.id) return;
                e.preventDefault();
                viewer.move(dragged, sessions.findIndex((y) => y.id === x.id));
              }}
            >
              <span
                className={`dot q-${qualityOf(s.rttMs, s.quietMs)}`}
                aria-hidden
                title={t(qualityKey(s.rttMs, s.quietMs), qualityArgs(t("unit.ms", { value: roundTripValue(s.rttMs ?? 0) }), s.quietMs))}
              />
              <span>{x.name}</span>
              <AgentTabBadge id={x.id} />
              <button
                className="tab-close"
                tabIndex={-1}
                aria-label={t("tabs.close", { name: x.name })}
                title={t("tabs.close", { name: x.name })}
                onClick={(e) => {
                  e.stopPropagation();
                  closeTab(x.id, HOME);
                }}
              >
                ✕
              </button>
            </div>
          ))}
        </div>
        <button
          className="icon-button tab-new"
          aria-label={t("tabs.new")}
          title={t("tabs.new")}
          onClick={() => {
            setActive(HOME);
            go({ name: "overview" });
            requestAnimationFrame(() => document.getElementById("connect-field")?.focus());
          }}
        >
          +
        </button>
        <div className="drag" data-drag-region="" />
        <WindowButtons />
      </div>
      <div className="sr-only" aria-live="polite">{announced}</div>
    </>
  );
}
