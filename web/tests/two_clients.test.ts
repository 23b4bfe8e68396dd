import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { twoClients } from "../demo/two_clients";

// The desktops behind the front end's queue, built by the C++ build (target book-sync-bridge). Only
// the e2e stage runs this file (see vite.config.ts), and names the program in QUIL_BOOK_BRIDGE.
const bridge = resolve(process.env.QUIL_BOOK_BRIDGE ?? "../build/desktop/account/book-sync-bridge");

describe("two clients against the account stand-in", () => {
  it(
    "edit the same version at once: one save is refused, merged and saved again, and both end with the server's book",
    async () => {
      const r = await twoClients(bridge);
      expect(r.conflicts).toBe(1);
      expect(r.one).toEqual(r.server);
      expect(r.two).toEqual(r.server);
      // Every edit of both sides is in it: the rename and addition of the first, the note, addition and
      // password of the second.
      expect(r.server.computers).toEqual([
        { id: "workshop", name: "Workshop (bench)" },
        { id: "laptop", name: "Laptop", address: "123456789", note: "charger in the drawer" },
        { id: "studio", name: "Studio" },
        { id: "kitchen", name: "Kitchen tablet" },
      ]);
      expect(r.server.passwords).toEqual({ laptop: "saved here" });
      // The registered host is online; the laptop's address is not.
      expect(r.online).toEqual(["Workshop (bench)"]);
    },
    60_000,
  );
});
