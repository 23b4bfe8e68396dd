// The front end's last known host status as far as the session pill needs it: written by the
// "engine-host" event, by a remote-help payload that carries this computer's status, and by a read of
// the host's status every 2 s while the one held says the host is offline; read by the main window's
// pill controller.
let held: unknown = null;
// Raised by every write: a read that was asked for before a newer status arrived is not kept.
let writes = 0;
const readers = new Set<(status: unknown) => void>();

export function putHostStatus(status: unknown): void {
  held = status;
  writes++;
  for (const r of readers) r(status);
}

export const heldHostStatus = (): unknown => held;

export function onHostStatus(reader: (status: unknown) => void): () => void {
  readers.add(reader);
  return () => readers.delete(reader);
}

export const HOST_REFRESH_MS = 2000;

// Offline is anything but a status that says it is online: nothing held yet counts too.
const online = (status: unknown): boolean =>
  status !== null && typeof status === "object" && (status as Record<string, unknown>).online === true;

// Reads the host's status every 2 s while the held one is offline, one read at a time; a failed read
// is dropped and the next round tries again. Once a status says online the rounds ask nothing, until
// a later status says offline again. Answers the stop.
export function refreshHostStatus(read: () => Promise<unknown>, every = HOST_REFRESH_MS): () => void {
  let live = true;
  let reading = false;
  const timer = setInterval(() => {
    if (reading || online(held)) return;
    reading = true;
    const asked = writes;
    read()
      .then(
        (status) => {
          if (live && asked === writes) putHostStatus(status);
        },
        () => {},
      )
      .finally(() => (reading = false));
  }, every);
  return () => {
    live = false;
    clearInterval(timer);
  };
}
