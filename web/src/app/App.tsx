// The main app: the program's adapters inside the shell (a scenario's demonstration in the browser
// preview), the providers, and the sign-in gate in front of the main frame.
import { lazy, Suspense, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { isStorageFailure } from "../account/adaptor";
import { chooseWithoutAccount, chosenWithoutAccount, NO_ACCOUNT } from "../account/without_account";
import { StorageHealthProvider } from "../account/storage";
import { inShell, invoke } from "../shell/bridge";
import { demoAdapters } from "../demo/adapters";
import { scenarioFrom, switchesOf, type Scenario } from "../demo/scenarios";
import { shellAdapters, type Adapters, type Me } from "./adapters";
import { useShellTexts } from "./context";
import { MainFrame } from "./Frame";
import { DevPanel, scenarioChooser } from "./DevPanel";
import { ToastProvider } from "./Toasts";
import { UpdatesProvider } from "./Updates";

// Only shown when nobody is signed in: loaded on its own.
const SignInOverlay = lazy(() => import("../account/SignInOverlay").then((m) => ({ default: m.SignInOverlay })));
const GuestScreen = lazy(() => import("../help/GuestScreen").then((m) => ({ default: m.GuestScreen })));
const GuestEntry = lazy(() => import("../help/GuestEntry").then((m) => ({ default: m.GuestEntry })));

function Gate({ adapters, first }: { adapters: Adapters; first?: FirstRun }) {
  // The account read started before the first render (for these adapters only): its answer, when
  // already in, is the first state.
  const firstRead = useRef(first?.adapters === adapters ? first : undefined);
  const [me, setMe] = useState<Me | null | undefined>(() => firstRead.current?.known?.me);
  // Reading the account failed because the password storage is unavailable.
  const [storageFailed, setStorageFailed] = useState(false);
  // A one-time help session runs on this signed-out computer: its screen, not the sign-in.
  const [guest, setGuest] = useState(false);
  // Nobody signed in and the person goes on without an account (kept on this device).
  const [withoutAccount, setWithoutAccount] = useState(() => chosenWithoutAccount());
  const goWithoutAccount = (on: boolean) => {
    chooseWithoutAccount(on);
    setWithoutAccount(on);
  };
  // Whether there is a sign-in to go back to: without an account service there is none, and the
  // main window offers none (it would only lead to the statement that signing in isn't available).
  // Unknown (undefined) until the program says: neither the way nor that statement shows meanwhile.
  const [canSignIn, setCanSignIn] = useState<boolean | undefined>(undefined);
  useEffect(() => {
    let live = true;
    setCanSignIn(undefined);
    adapters.account.canSignIn().then((c) => live && setCanSignIn(c), () => live && setCanSignIn(false));
    return () => void (live = false);
  }, [adapters]);
  const signedIn = useRef(false);
  signedIn.current = !!me;
  useShellTexts();
  const live = useRef(true);
  const read = useMemo(() => {
    const settle = (answer: Promise<Me | null>) =>
      answer.then(
        (m) => {
          if (!live.current) return;
          setStorageFailed(false);
          setMe(m);
        },
        (e: unknown) => {
          if (!live.current) return;
          // A locked keyring keeps whoever is shown; the banner offers the retry.
          const storage = isStorageFailure(e);
          setStorageFailed(storage);
          setMe((was) => (storage && was !== undefined ? was : null));
          if (storage) throw e;
        },
      );
    return () => {
      const started = firstRead.current?.adapters === adapters ? firstRead.current.me : undefined;
      firstRead.current = undefined;
      return settle(started ?? adapters.api.me());
    };
  }, [adapters]);
  const invalidate = useMemo(() => () => void read().catch(() => {}), [read]);
  // Right after the first render, not after its paint: the frame follows the read's answer at once.
  useLayoutEffect(() => {
    live.current = true;
    read().catch(() => {});
    // Read again on focus or when shown, while someone is signed in (a sign-out elsewhere shows here).
    const onFocus = () => {
      if (signedIn.current && document.visibilityState === "visible") read().catch(() => {});
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onFocus);
    return () => {
      live.current = false;
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onFocus);
    };
  }, [read]);
  useEffect(() => {
    if (me !== null || withoutAccount) return;
    // Nobody signed in: a remote-help session still running keeps hosting, otherwise hosting stops.
    const stop = () => adapters.engine.hostStop().catch(() => {});
    if (!inShell()) return void stop();
    invoke<{ id?: string; state?: string } | null>("assistance_status").then(
      (s) => {
        if (s && s.id && s.state !== "ended" && s.state !== "idle") setGuest(true);
        else stop();
      },
      stop,
    );
  }, [me, adapters, withoutAccount]);
  if (me === undefined) return null;
  return (
    <StorageHealthProvider failed={storageFailed} retryCommand={() => adapters.account.retryStorage()} readAccount={read}>
      {me === null && guest ? (
        <Suspense fallback={null}>
          <GuestScreen onSignIn={() => setGuest(false)} />
        </Suspense>
      ) : me === null && withoutAccount ? (
        <MainFrame adapters={adapters} me={NO_ACCOUNT} invalidate={invalidate} onSignIn={canSignIn === undefined ? undefined : canSignIn ? () => goWithoutAccount(false) : null} />
      ) : me === null ? (
        <Suspense fallback={null}>
          <SignInOverlay
            account={adapters.account}
            configured={canSignIn}
            required
            onClose={() => {}}
            onSignedIn={(m) => (goWithoutAccount(false), setMe(m))}
            onWithoutAccount={() => goWithoutAccount(true)}
            onStorageLocked={() => void read().catch(() => {})}
            footer={<GuestEntry onOpen={() => setGuest(true)} />}
          />
        </Suspense>
      ) : (
        <MainFrame adapters={adapters} me={me} invalidate={invalidate} />
      )}
    </StorageHealthProvider>
  );
}

// Ctrl+A (Cmd+A) selects the text of a field, never the whole window's.
function useFieldSelectAll() {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key.toLowerCase() !== "a" || !(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
      const el = e.target instanceof HTMLElement ? e.target : null;
      if (el && (el.isContentEditable || el.closest("input, textarea, select, [contenteditable]"))) return;
      e.preventDefault();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);
}

// The window's data sources, chosen at start-up by whether the page finds the shell's bridge: there the
// program's own, whatever scenario the address names; without it the browser preview's demonstration
// of the scenario.
export const buildAdapters = (scenario: Scenario): Adapters => (inShell() ? shellAdapters() : demoAdapters(switchesOf(scenario)));

export const initialScenario = () => scenarioFrom(new URLSearchParams(location.search).get("scenario"), inShell());

// The first scenario's adapters with the account read already under way, made while the texts are
// still on their way: a signed-in person's frame is then the first render, with no empty one and no
// wait for a paint before the read.
export interface FirstRun {
  scenario: Scenario;
  adapters: Adapters;
  me: Promise<Me | null>;
  // The read's answer once it is in.
  known?: { me: Me | null };
}

export function startFirstRun(): FirstRun {
  const scenario = initialScenario();
  const adapters = buildAdapters(scenario);
  const run: FirstRun = { scenario, adapters, me: adapters.api.me() };
  run.me.then(
    (me) => void (run.known = { me }),
    () => {},
  );
  return run;
}

export function MainApp({ first }: { first?: FirstRun }) {
  useFieldSelectAll();
  // The developer panel's switch of the scenario rebuilds the whole app.
  const [scenario, setScenario] = useState(() => first?.scenario ?? initialScenario());
  // The first run's adapters serve only the first scenario shown, never a later switch back to it.
  const unused = useRef(first);
  const adapters = useMemo(() => {
    const run = unused.current;
    unused.current = undefined;
    return run && run.scenario === scenario ? run.adapters : buildAdapters(scenario);
  }, [scenario]);
  return (
    <>
      <ToastProvider key={scenario}>
        <UpdatesProvider adapters={adapters}>
          <Gate adapters={adapters} first={first} />
        </UpdatesProvider>
      </ToastProvider>
      <DevPanel
        scenario={scenario}
        choose={scenarioChooser(setScenario)}
      />
    </>
  );
}
