// The settings page: this computer's access, address and blocked viewers, background work, version and updates, AI agents, language and appearance.
import { useEffect, useMemo, useState } from "react";
import { platformOf } from "../shell/motion";
import { inShell, invoke, listen } from "../shell/bridge";
import { AiSettingsSection } from "../agent/AiSettings";
import type { Computer } from "./adapters";
import { LANGUAGES } from "../i18n/locale";
import { AccessSection, AddressSection, BlockedSection } from "../host/HostSections";
import type { SettingsSection } from "../shell/routes";
import { Section, Segmented, SwitchRow } from "./components";
import { UpdatesSection } from "./UpdateViews";
import { OPEN_FEEDBACK } from "../account/Activity";
import { useApp } from "./context";

// Whether anything on this desktop shows the tray icon (outside the program: as if it did). Without a
// tray, closing the window quits the program.
function useTrayHost(): boolean {
  const [present, setPresent] = useState(true);
  useEffect(() => {
    if (!inShell()) return;
    let live = true;
    invoke("tray_host").then(
      (v) => live && setPresent(v === true),
      () => {},
    );
    const stop = listen<unknown>("tray://host", (v) => setPresent(v === true));
    return () => {
      live = false;
      stop();
    };
  }, []);
  return present;
}

export function SettingsPage(props: { section?: SettingsSection; address: string | null; computers?: Computer[]; own?(c: Computer): boolean }) {
  const { section, address } = props;
  const { t, settings, set, motion } = useApp();
  useEffect(() => {
    if (section) document.getElementById(`settings-${section}`)?.scrollIntoView({ block: "start" });
    else document.querySelector(".main")?.scrollTo({ top: 0 });
  }, [section]);
  const setTray = (v: boolean) => set("close-to-tray", v);
  // Only a Mac keeps the icon in its menu bar; elsewhere the tray is all there is to name.
  const onMac = useMemo(() => platformOf(navigator.userAgent, navigator.platform) === "macos", []);
  const trayHost = useTrayHost();
  return (
    <div className="settings">
      <h1>{t("settings.title")}</h1>
      <AccessSection />
      <AddressSection address={address} />
      <BlockedSection />
      <AiSettingsSection computers={props.computers ?? []} own={props.own} />
      <Section id="settings-background" title={t("settings.background")}>
        <SwitchRow
          label={t("settings.background.autostart")}
          description={t("settings.background.autostart.body")}
          checked={settings.autostart}
          onChange={(v) => set("autostart", v)}
        />
        <SwitchRow
          label={t("settings.background.tray")}
          description={t(
            !trayHost ? "settings.background.tray.noTray" : onMac ? "settings.background.tray.body" : "settings.background.tray.bodyOther",
          )}
          // Without a tray closing quits whatever the setting says: it shows unticked and cannot be
          // changed then, and is kept for a desktop that shows the icon again.
          checked={trayHost && settings["close-to-tray"]}
          disabled={!trayHost}
          onChange={setTray}
        />
      </Section>
      <Section id="settings-control" title={t("settings.control")}>
        <SwitchRow
          label={t("settings.control.gameMouse")}
          description={t("settings.control.gameMouse.body")}
          checked={settings["game-mouse"]}
          onChange={(v) => set("game-mouse", v)}
        />
        <div className="row">
          <span>{t("settings.control.scroll")}</span>
          <Segmented
            label={t("settings.control.scroll")}
            value={settings["scroll-speed"]}
            onChange={(v) => set("scroll-speed", v)}
            options={[
              { value: "0.5", label: t("settings.control.scroll.slow") },
              { value: "1", label: t("settings.control.scroll.normal") },
              { value: "2", label: t("settings.control.scroll.fast") },
              { value: "3", label: t("settings.control.scroll.faster") },
            ]}
          />
        </div>
        <div className="row">
          <span>{t("settings.control.smoothing")}</span>
          <Segmented
            label={t("settings.control.smoothing")}
            value={settings.smoothing}
            onChange={(v) => set("smoothing", v)}
            options={[
              { value: "0", label: t("settings.control.smoothing.off") },
              { value: "1", label: t("settings.control.smoothing.little") },
              { value: "2", label: t("settings.control.smoothing.more") },
            ]}
          />
        </div>
        <p className="muted">{t("settings.control.smoothing.hint")}</p>
      </Section>
      <UpdatesSection openFeedback={() => window.dispatchEvent(new Event(OPEN_FEEDBACK))} />
      <Section id="settings-appearance" title={t("settings.appearance")}>
        <div className="row">
          <span>{t("settings.language")}</span>
          <Segmented
            label={t("settings.language")}
            value={settings.locale}
            onChange={(v) => set("locale", v)}
            options={[
              { value: "system", label: t("settings.language.system") },
              ...LANGUAGES.map((l) => ({ value: l, label: t(`language.${l}`), lang: l === "zh" ? "zh-CN" : l })),
            ]}
          />
        </div>
        <div className="row">
          <span>{t("settings.theme")}</span>
          <Segmented
            label={t("settings.theme")}
            value={settings.theme}
            onChange={(v) => set("theme", v)}
            options={[
              { value: "system", label: t("settings.theme.system") },
              { value: "light", label: t("settings.theme.light") },
              { value: "dark", label: t("settings.theme.dark") },
            ]}
          />
        </div>
        <div className="row">
          <span>{t("settings.animation")}</span>
          <Segmented
            label={t("settings.animation")}
            value={settings.animation}
            onChange={(v) => set("animation", v)}
            options={[
              { value: "auto", label: t("settings.animation.auto") },
              { value: "high", label: t("settings.animation.high") },
              { value: "economy", label: t("settings.animation.economy") },
            ]}
          />
        </div>
        <p className="muted">{t("settings.animation.hint")}</p>
        <p className="muted" data-motion-now>{t("settings.animation.now", { tier: motion.tier.toUpperCase(), level: motion.level })}</p>
      </Section>
    </div>
  );
}
