// The browser preview's stand-in for the host commands: this computer's settings and lists kept in
// memory, answered as the back end answers them. Only the preview uses it; the program always asks
// the engine.
import type { HostDeps } from "./store";

const KEY = (n: number) => n.toString(16).padStart(2, "0").repeat(32);

export function demoHostDeps(record: HostDeps["record"]): HostDeps {
  const status = {
    address: "318452906", address_mode: "fixed", address_rotates_at: null as string | null, online: true,
    incoming_mode: "on-request", accept_requests: true, allow_agents: false,
  };
  let returning = [
    { id: "p-1", name: "Maria Ivanova", device: "maria-laptop", since: "2026-11-02T09:14:00Z" },
    { id: "p-2", name: "", device: "office-pc", since: "2026-12-01T17:40:00Z" },
  ];
  let blocked = [{ id: "b-1", name: "support-desk-24", device: "support-desk-24", since: "2026-12-10T08:02:00Z", reported: true }];
  let clients = [
    { id: `g-${KEY(1)}`, name: "Anna’s phone", device: "Pixel 8", since: "2026-10-20T10:00:00Z", enabled: true, revision: 2, perms: ["view", "input"] },
    { id: `g-${KEY(2)}`, name: "Home laptop", device: "home-laptop", since: "2026-12-03T19:30:00Z", enabled: false, revision: 0, perms: ["view", "input", "clipboard", "files"] },
  ];
  const heard = new Map<string, Set<(p: unknown) => void>>();
  const emit = (event: string, payload: unknown) => heard.get(event)?.forEach((h) => h(payload));
  const changed = () => setTimeout(() => emit("engine-host", { ...status }), 0);
  const answer = (cmd: string, a: Record<string, unknown>): unknown => {
    switch (cmd) {
      case "engine_host_start":
        return { ...status };
      case "engine_set_unattended":
        if ([...String(a.password)].length < 12) throw "too short";
        status.incoming_mode = "unattended";
        return changed();
      case "engine_clear_unattended":
        status.incoming_mode = "on-request";
        return changed();
      case "engine_set_accept":
        status.accept_requests = a.on === true;
        return changed();
      case "engine_set_allow_agents":
        status.allow_agents = a.on === true;
        return changed();
      case "engine_set_address_mode":
        status.address_mode = String(a.mode);
        status.address_rotates_at = a.mode === "rotating" ? new Date(Date.now() + 60_000).toISOString() : null;
        return changed();
      case "engine_returning":
        return returning;
      case "engine_revoke_returning":
        returning = returning.filter((r) => r.id !== a.id);
        return null;
      case "engine_blocked":
        return blocked;
      case "engine_unblock":
        blocked = blocked.filter((b) => b.id !== a.id);
        return null;
      case "engine_device_grants":
        return { available: true, clients, linked_perms: [["clipboard", "files"]] };
      case "engine_set_device_grant":
        clients = clients.map((c) => (c.id === a.id ? { ...c, enabled: a.enabled === true, revision: c.revision + 1, perms: a.perms as string[] } : c));
        return { available: true, clients, linked_perms: [["clipboard", "files"]] };
      default:
        return null;
    }
  };
  return {
    invoke: (cmd, args = {}) => new Promise((resolve, reject) => setTimeout(() => {
      try {
        resolve(answer(cmd, args));
      } catch (e) {
        reject(e);
      }
    }, 60)),
    listen(event, handler) {
      if (!heard.has(event)) heard.set(event, new Set());
      heard.get(event)!.add(handler);
      return () => heard.get(event)?.delete(handler);
    },
    hosts: () => Promise.resolve(true),
    record,
  };
}
