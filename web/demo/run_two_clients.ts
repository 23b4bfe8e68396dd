// vite-node demo/run_two_clients.ts <book-sync-bridge>: the two-client demo, printed; exits non-zero
// when the two clients do not end with the same book as the server.
import { deepEqual } from "../src/account/merge";
import { twoClients } from "./two_clients";

const path = process.argv[2];
if (!path) {
  console.error("usage: vite-node demo/run_two_clients.ts <book-sync-bridge>");
  process.exit(2);
}
twoClients(path, (s) => console.log(s)).then(
  (r) => {
    const same = deepEqual(r.one, r.two) && deepEqual(r.one, r.server);
    console.log(same ? "both clients hold the server's merged book" : "FAILED: the clients' books differ");
    process.exit(same ? 0 : 1);
  },
  (e: unknown) => {
    console.error("FAILED:", e instanceof Error ? e.message : String(e));
    process.exit(1);
  },
);
