// The browser preview's demonstration data: one named scenario per set of switches, each starting from
// the base values. "live" is the empty one: no demonstration data, nobody signed in, no computers.
export const SCENARIOS = [
  "live", "normal", "empty", "loading", "offline", "error", "logged-out", "locked", "many", "incoming", "hosting", "outage",
] as const;
export type Scenario = (typeof SCENARIOS)[number];

export interface Switches {
  demoData: boolean;
  signedIn: boolean;
  bookLocked: boolean;
  computers: "default" | "none" | "many";
  slow: boolean;
  internet: boolean;
  addressService: boolean;
  connectionsSucceed: boolean;
  serviceState: "ok" | "degraded" | "outage";
  screenPermission: boolean;
  alerts: string[];
  updateAvailable: boolean;
  firstSteps: string[];
  presenceChange: boolean;
  incomingAtStart: boolean;
  hostingAtStart: boolean;
  agentPasswordSet: boolean;
  maintenance: "none" | "active";
}

const BASE: Switches = {
  demoData: true,
  signedIn: true,
  bookLocked: false,
  computers: "default",
  slow: false,
  internet: true,
  addressService: true,
  connectionsSucceed: true,
  serviceState: "ok",
  screenPermission: true,
  alerts: [],
  updateAvailable: false,
  firstSteps: ["second_computer", "first_connection"],
  presenceChange: false,
  incomingAtStart: false,
  hostingAtStart: false,
  agentPasswordSet: true,
  maintenance: "none",
};

const CHANGES: Record<Scenario, Partial<Switches>> = {
  live: { demoData: false, signedIn: false, computers: "none", firstSteps: [], agentPasswordSet: false },
  normal: { alerts: ["new_device"], presenceChange: true },
  empty: { computers: "none", screenPermission: false, firstSteps: [], agentPasswordSet: false },
  loading: { slow: true },
  offline: { internet: false, addressService: false },
  error: { connectionsSucceed: false, serviceState: "degraded", alerts: ["host_key_changed"], maintenance: "active" },
  "logged-out": { signedIn: false, firstSteps: [] },
  locked: { bookLocked: true },
  many: { computers: "many", updateAvailable: true },
  incoming: { incomingAtStart: true },
  hosting: { hostingAtStart: true },
  // A relay that is down altogether, for the relay banner's stronger word.
  outage: { serviceState: "outage" },
};

export function switchesOf(s: Scenario): Switches {
  return { ...BASE, ...CHANGES[s] };
}

export const isScenario = (v: string | null): v is Scenario => v !== null && (SCENARIOS as readonly string[]).includes(v);

// The URL parameter when it names a scenario, else the empty one inside the shell and the demo outside.
export function scenarioFrom(param: string | null, inShell: boolean): Scenario {
  return isScenario(param) ? param : inShell ? "live" : "normal";
}
