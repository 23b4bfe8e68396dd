// The page's code uses the browser's global `crypto` (Web Crypto). Node 20 has that global too, but
// Debian 12's node 18 keeps it behind a flag and offers it only as node:crypto's `webcrypto`; the
// tests run the page's code unchanged, so they hand node 18 the global before any test file loads.
import { webcrypto } from "node:crypto";

if (typeof globalThis.crypto === "undefined") {
  Object.defineProperty(globalThis, "crypto", { value: webcrypto as unknown as Crypto, configurable: true, writable: true });
}
