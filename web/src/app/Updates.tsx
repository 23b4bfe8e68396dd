// The updates and status of one main app: the update state machine, what's new, the service status
// reads and the banners dismissed while the frame stays open.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { debugLog } from "../shell/bridge";
import { defaultStorage, readRaw, writeRaw } from "../shell/settings";
import {
  CHECK_EVERY_MS,
  justUpdated,
  UPDATE_VERSION,
  UpdateMachine,
  type UpdateState,
} from "../shell/updates";
import { readMaintenance, readWhatsNew, StatusReads, STATUS_EVERY_MS, type Maintenance, type WhatsNew } from "../shell/status";
import type { Adapters } from "./adapters";
import { useApp } from "./context";
import { useToast } from "./Toasts";

interface Ctx {
  machine: UpdateMachine;
  state: UpdateState;
  version: string;
  whatsNew: WhatsNew | null;
  whatsNewOpen: boolean;
  maintenance: Maintenance;
  statusFailures: number;
  dismissed: string[];
  dismiss(key: string): void;
  // Opens settings at the updates section (the frame's navigation).
  openUpdates(): void;
  setOpenUpdates(fn: () => void): void;
}

const UpdatesContext = createContext<Ctx | null>(null);

export function useUpdates(): Ctx {
  const c = useContext(UpdatesContext);
  if (!c) throw new Error("outside the updates provider");
  return c;
}

export function UpdatesProvider({ adapters, children }: { adapters: Adapters; children: ReactNode }) {
  const { t, settings, lang } = useApp();
  const toast = useToast();
  const [whatsNewOpen, setWhatsNewOpen] = useState(false);
  const autoUpdate = settings["auto-update"];
  const channel = settings["update-channel"];
  // The machine reads the settings as they are when it needs them.
  const live = useRef({ autoUpdate, channel });
  live.current = { autoUpdate, channel };
  // The frame's navigation, set once the frame is up. A ref, not state: as state, each new opener
  // changed the context, which re-ran the frame's effect that sets it, a render loop without end.
  const openRef = useRef(() => {});
  const setOpenUpdates = useCallback((fn: () => void) => {
    openRef.current = fn;
  }, []);

  const machine = useMemo(
    () =>
      new UpdateMachine({
        updater: adapters.updater,
        now: () => Date.now(),
        autoUpdate: () => live.current.autoUpdate,
        channel: () => live.current.channel,
        restarted: (version) =>
          toast({
            title: t("updates.restarted", { version }),
            action: t("updates.whatsNew.open"),
            onAction: () => openRef.current(),
          }),
        log: debugLog,
      }),
    // One machine per app: rebuilt only with the adapters (a switched scenario).
    [adapters],
  );
  const state = useSyncExternalStore(
    useCallback((fn) => machine.subscribe(fn), [machine]),
    () => machine.state,
  );

  // Start: "seen-version" tells a restart after an update; then check now and every 30 minutes.
  useEffect(() => {
    const storage = defaultStorage();
    const seen = readRaw(storage, "seen-version");
    writeRaw(storage, "seen-version", UPDATE_VERSION);
    if (justUpdated(seen, UPDATE_VERSION)) {
      toast({
        title: t("updates.restarted", { version: UPDATE_VERSION }),
        action: t("updates.whatsNew.open"),
        onAction: () => openRef.current(),
      });
      setWhatsNewOpen(true);
    }
    void machine.start();
    const every = setInterval(() => void machine.periodic(), CHECK_EVERY_MS);
    const onVisible = () => {
      if (document.visibilityState === "visible") void machine.shown();
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      clearInterval(every);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [machine]);

  // What's new in the interface language.
  const [whatsNew, setWhatsNew] = useState<WhatsNew | null>(null);
  useEffect(() => {
    let on = true;
    adapters.content.whatsNew(lang).then(
      (v) => on && setWhatsNew(readWhatsNew(v)),
      () => {},
    );
    return () => {
      on = false;
    };
  }, [adapters, lang]);

  // The service status every minute.
  const [reads] = useState(() => new StatusReads());
  const [statusTick, setStatusTick] = useState(0);
  useEffect(() => {
    let on = true;
    const read = () =>
      adapters.content.status().then(
        (v) => {
          reads.ok(v);
          if (on) setStatusTick((n) => n + 1);
        },
        () => {
          reads.failed();
          if (on) setStatusTick((n) => n + 1);
        },
      );
    void read();
    const every = setInterval(read, STATUS_EVERY_MS);
    return () => {
      on = false;
      clearInterval(every);
    };
  }, [adapters, reads]);
  const maintenance = useMemo(() => readMaintenance(reads.last), [reads, statusTick]);

  const [dismissed, setDismissed] = useState<string[]>([]);
  const dismiss = useCallback((key: string) => setDismissed((d) => (d.includes(key) ? d : [...d, key])), []);

  const value = useMemo<Ctx>(
    () => ({
      machine,
      state,
      version: machine.version,
      whatsNew,
      whatsNewOpen,
      maintenance,
      statusFailures: reads.failures,
      dismissed,
      dismiss,
      openUpdates: () => openRef.current(),
      setOpenUpdates,
    }),
    [machine, state, whatsNew, whatsNewOpen, maintenance, reads.failures, dismissed, dismiss, setOpenUpdates],
  );
  return <UpdatesContext.Provider value={value}>{children}</UpdatesContext.Provider>;
}
