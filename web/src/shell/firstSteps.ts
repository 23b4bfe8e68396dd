// The first steps of the overview's checklist, in the order shown, and what makes each one done.
export const STEPS = ["add_computer", "first_connection", "second_computer", "invite"] as const;
export type Step = (typeof STEPS)[number];

export interface StepFacts {
  // The steps the account (or the demonstration) says are done.
  server: readonly string[];
  // Computers in the address book.
  computers: number;
  // Past viewer sessions kept on this computer.
  sessions: number;
  // "history.invited": an invitation was copied.
  invited: boolean;
  // The account's devices list says whether two devices are active; null when it could not be read
  // (the account's word stands then).
  secondComputer: boolean | null;
}

export function doneSteps(f: StepFacts): Set<Step> {
  const done = new Set<Step>();
  const said = (s: Step) => f.server.includes(s);
  if (said("add_computer") || f.computers > 0) done.add("add_computer");
  if (said("first_connection") || f.sessions > 0) done.add("first_connection");
  if (f.secondComputer ?? said("second_computer")) done.add("second_computer");
  if (said("invite") || f.invited) done.add("invite");
  return done;
}

// The checklist shows while a step is left and the person has not hidden it.
export const checklistShown = (done: ReadonlySet<Step>, hidden: boolean) => !hidden && STEPS.some((s) => !done.has(s));
