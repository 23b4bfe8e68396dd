// The front end's last known host status as far as the session pill needs it: written by the
// "engine-host" event and by a remote-help payload that carries this computer's status, read by the
// main window's pill controller.
let held: unknown = null;
const readers = new Set<(status: unknown) => void>();

export function putHostStatus(status: unknown): void {
  held = status;
  for (const r of readers) r(status);
}

export const heldHostStatus = (): unknown => held;

export function onHostStatus(reader: (status: unknown) => void): () => void {
  readers.add(reader);
  return () => readers.delete(reader);
}
