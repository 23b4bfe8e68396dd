// The agent edition's administrator password in the program: kept in the page's own storage as a
// verifier only (PBKDF2-SHA-256 of the password with a random salt), never in the clear. The count of
// wrong tries and the wait they earned are kept beside it, so a restart does not clear the wait: the
// fifth and every further wrong try in a row answers with a wait of 30 s; a right one resets the count.
import { readRaw, writeRaw, type Storage } from "./settings";

export const ADMIN_VERIFIER_KEY = "agent.admin-password";
export const ADMIN_TRIES_KEY = "agent.admin-tries";
export const ADMIN_ITERATIONS = 210_000;
export const ADMIN_WAIT_MS = 30_000;
const WRONG_BEFORE_WAIT = 5;

// Whether one is set, its check (a wait in seconds after too many wrong tries) and its setting.
export interface AdminPassword {
  isSet(): Promise<boolean>;
  check(password: string): Promise<{ ok: boolean; waitS?: number }>;
  set(password: string): Promise<void>;
}

interface Verifier {
  salt: string; // base64
  iterations: number;
  hash: string; // base64 of 32 bytes
}
interface Tries {
  wrong: number;
  until: number; // ms since the epoch; 0: no wait
}

const b64 = (bytes: Uint8Array) => btoa(String.fromCharCode(...bytes));
const unb64 = (text: string): Uint8Array<ArrayBuffer> => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

async function derive(password: string, salt: Uint8Array<ArrayBuffer>, iterations: number): Promise<Uint8Array> {
  const key = await crypto.subtle.importKey("raw", new TextEncoder().encode(password), "PBKDF2", false, ["deriveBits"]);
  const bits = await crypto.subtle.deriveBits({ name: "PBKDF2", hash: "SHA-256", salt, iterations }, key, 256);
  return new Uint8Array(bits);
}

function readVerifier(storage: Storage | null): Verifier | null {
  const v = readRaw(storage, ADMIN_VERIFIER_KEY) as Partial<Verifier> | undefined;
  if (!v || typeof v.salt !== "string" || typeof v.hash !== "string" || typeof v.iterations !== "number") return null;
  if (!Number.isInteger(v.iterations) || v.iterations < 1 || v.iterations > 10_000_000) return null;
  try {
    if (unb64(v.hash).length !== 32 || unb64(v.salt).length < 16) return null;
  } catch {
    return null;
  }
  return v as Verifier;
}

function readTries(storage: Storage | null): Tries {
  const t = readRaw(storage, ADMIN_TRIES_KEY) as Partial<Tries> | undefined;
  const wrong = typeof t?.wrong === "number" && Number.isFinite(t.wrong) && t.wrong > 0 ? Math.floor(t.wrong) : 0;
  const until = typeof t?.until === "number" && Number.isFinite(t.until) && t.until > 0 ? t.until : 0;
  return { wrong, until };
}

// Compares all bytes whatever the first difference.
function same(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  let d = 0;
  for (let i = 0; i < a.length; i += 1) d |= a[i] ^ b[i];
  return d === 0;
}

export function storedAdminPassword(storage: Storage | null, now: () => number = Date.now): AdminPassword {
  // A clock set back never lengthens a wait beyond its 30 s.
  const waitLeft = (t: Tries) => Math.min(t.until - now(), ADMIN_WAIT_MS);
  return {
    isSet: async () => readVerifier(storage) !== null,
    async check(typed) {
      const tries = readTries(storage);
      if (waitLeft(tries) > 0) return { ok: false, waitS: Math.ceil(waitLeft(tries) / 1000) };
      const v = readVerifier(storage);
      if (v && same(await derive(typed, unb64(v.salt), v.iterations), unb64(v.hash))) {
        writeRaw(storage, ADMIN_TRIES_KEY, { wrong: 0, until: 0 });
        return { ok: true };
      }
      const wrong = tries.wrong + 1;
      const waits = wrong >= WRONG_BEFORE_WAIT;
      writeRaw(storage, ADMIN_TRIES_KEY, { wrong, until: waits ? now() + ADMIN_WAIT_MS : 0 });
      return waits ? { ok: false, waitS: ADMIN_WAIT_MS / 1000 } : { ok: false };
    },
    async set(password) {
      const salt = crypto.getRandomValues(new Uint8Array(16));
      const hash = await derive(password, salt, ADMIN_ITERATIONS);
      const verifier: Verifier = { salt: b64(salt), iterations: ADMIN_ITERATIONS, hash: b64(hash) };
      writeRaw(storage, ADMIN_VERIFIER_KEY, verifier);
      // Storage that refused it (none, or full) must not pass for a password set.
      if (readVerifier(storage)?.hash !== verifier.hash) throw new Error("the administrator password was not kept");
      writeRaw(storage, ADMIN_TRIES_KEY, { wrong: 0, until: 0 });
    },
  };
}
