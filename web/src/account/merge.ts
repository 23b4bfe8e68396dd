// The address book's three-way merge: the last document known to be on the server (base), this
// front end's document with its unsaved edits (local) and the server's newer one (remote). Lists of
// records merge by `id`, maps by key, records member by member with local winning where both sides
// changed the same member; each computer's record of itself (`own_hosts`, keyed by host key) is
// settled by revision, and the access facts in it are combined by their canonical text.
export type Doc = Record<string, unknown>;
type Obj = Record<string, unknown>;

export const emptyDocument = (): Doc => ({ computers: [], groups: [], passwords: {}, pairs: {} });

const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const has = (o: Obj, k: string) => Object.prototype.hasOwnProperty.call(o, k);

// Same primitive, or same kind of container with the same keys and equal values; key order aside.
export function deepEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bb = b as unknown[];
    if (a.length !== bb.length) return false;
    for (let i = 0; i < a.length; i++) if (!deepEqual(a[i], bb[i])) return false;
    return true;
  }
  const ao = a as Obj;
  const bo = b as Obj;
  const ak = Object.keys(ao);
  if (ak.length !== Object.keys(bo).length) return false;
  for (const k of ak) if (!has(bo, k) || !deepEqual(ao[k], bo[k])) return false;
  return true;
}

const idOf = (item: unknown): unknown => (isObj(item) ? item.id : undefined);

function byId(list: unknown[]): Map<unknown, unknown> {
  const m = new Map<unknown, unknown>();
  for (const item of list) {
    const id = idOf(item);
    if (!m.has(id)) m.set(id, item);
  }
  return m;
}

// Member by member: a member local left as the base had takes remote's value, any other local's.
function recordMerge(base: unknown, local: unknown, remote: unknown): unknown {
  if (base === undefined || !isObj(local) || !isObj(remote)) return local;
  const b: Obj = isObj(base) ? base : {};
  const names = new Set([...Object.keys(remote), ...Object.keys(local), ...Object.keys(b)]);
  const out: Obj = {};
  for (const n of names) {
    if (deepEqual(local[n], b[n])) {
      if (has(remote, n)) out[n] = remote[n];
    } else if (has(local, n)) {
      out[n] = local[n];
    }
  }
  return out;
}

export function listMerge(base: unknown[], local: unknown[], remote: unknown[]): unknown[] {
  const B = byId(base);
  const L = byId(local);
  const R = byId(remote);
  const out: unknown[] = [];
  for (const r of remote) {
    const id = idOf(r);
    const l = L.get(id);
    const b = B.get(id);
    if (deepEqual(l, b)) out.push(r);
    else if (l !== undefined) out.push(deepEqual(r, b) ? l : recordMerge(b, l, r));
    // else: deleted here, gone even when the server changed it
  }
  for (const l of local) {
    const id = idOf(l);
    if (R.has(id)) continue;
    if (!deepEqual(l, B.get(id))) out.push(l);
  }
  return out;
}

export function mapMerge(base: Obj, local: Obj, remote: Obj): Obj {
  const items = (m: Obj) => Object.keys(m).map((k) => ({ id: k, v: m[k] }));
  const out: Obj = {};
  for (const item of listMerge(items(base), items(local), items(remote)) as { id: string; v: unknown }[]) {
    if (item.v !== undefined) out[item.id] = item.v;
  }
  return out;
}

// ---- own-host records

export interface OwnHostRecord extends Obj {
  computer_id: string;
  revision: number;
  excluded: boolean;
}

export const validOwnHost = (r: unknown): r is OwnHostRecord =>
  isObj(r) &&
  typeof r.computer_id === "string" &&
  r.computer_id !== "" &&
  Number.isSafeInteger(r.revision) &&
  (r.revision as number) >= 0 &&
  typeof r.excluded === "boolean";

// The host key of a pair text "secret.hostkey", lower-cased.
export const pairHostKey = (pair: unknown): string | null => {
  if (typeof pair !== "string") return null;
  const piece = pair.split(".")[1];
  return piece === undefined ? null : piece.toLowerCase();
};

const ownHosts = (d: Doc): Obj => (isObj(d.own_hosts) ? d.own_hosts : {});
const pairsOf = (d: Doc): Obj => (isObj(d.pairs) ? d.pairs : {});
const computersOf = (d: Doc): unknown[] => (Array.isArray(d.computers) ? d.computers : []);

// The ids tied to a host key: pairs naming it, and the computer of the document's record for it.
export function idsTied(d: Doc, key: string): Set<string> {
  const ids = new Set<string>();
  const pairs = pairsOf(d);
  for (const id of Object.keys(pairs)) if (pairHostKey(pairs[id]) === key) ids.add(id);
  const rec = ownHosts(d)[key];
  if (isObj(rec) && typeof rec.computer_id === "string") ids.add(rec.computer_id);
  return ids;
}

const LAST_REVISION = 2 ** 53 - 1;

export function nextRevision(d: number): number {
  if (!Number.isSafeInteger(d) || d >= LAST_REVISION) throw new Error("damaged own-host revision");
  return d + 1;
}

function removeTied(d: Doc, ids: Set<string>): void {
  d.computers = computersOf(d).filter((c) => !ids.has(idOf(c) as string));
  for (const m of ["pairs", "passwords"]) {
    const src = d[m];
    if (!isObj(src)) continue;
    const kept: Obj = {};
    for (const k of Object.keys(src)) if (!ids.has(k)) kept[k] = src[k];
    d[m] = kept;
  }
}

function reconcileOwnHosts(base: Doc, local: Doc, remote: Doc, merged: Doc): Doc {
  const keys: string[] = [];
  for (const d of [base, local, remote]) for (const k of Object.keys(ownHosts(d))) if (!keys.includes(k)) keys.push(k);
  if (keys.length === 0) return merged;
  const hosts: Obj = {};
  merged.own_hosts = hosts;
  for (const K of keys) {
    const R = ownHosts(base)[K];
    const T = idsTied(base, K);
    const P = computersOf(base).find((c) => T.has(idOf(c) as string)) as Obj | undefined;
    const d = validOwnHost(R) ? R.revision : 0;
    const candidates: { rec: OwnHostRecord; doc: Doc }[] = [];
    for (const doc of [base, remote, local]) {
      const rec = ownHosts(doc)[K];
      if (validOwnHost(rec)) candidates.push({ rec, doc });
    }
    // A side that dropped its own-host computer without recording that has excluded it.
    if (P && !(isObj(R) && R.excluded === true)) {
      for (const side of [local, remote]) {
        const rec = ownHosts(side)[K];
        if (validOwnHost(rec) && (rec.excluded || rec.revision > d)) continue;
        if (computersOf(side).some((c) => T.has(idOf(c) as string))) continue;
        const cid = isObj(R) && typeof R.computer_id === "string" && R.computer_id !== "" ? R.computer_id : String(P.id);
        candidates.push({ rec: { ...(isObj(R) ? R : {}), computer_id: cid, revision: nextRevision(d), excluded: true }, doc: side });
      }
    }
    candidates.sort(
      (a, b) =>
        b.rec.revision - a.rec.revision ||
        Number(b.rec.excluded) - Number(a.rec.excluded) ||
        (a.rec.computer_id < b.rec.computer_id ? -1 : a.rec.computer_id > b.rec.computer_id ? 1 : 0),
    );
    if (candidates.length === 0) {
      const raw = [remote, local, base].map((x) => ownHosts(x)).find((h) => has(h, K));
      if (raw) hosts[K] = raw[K];
      continue;
    }
    const W = candidates[0];
    const rec: Obj = {};
    for (const r of [R, ownHosts(remote)[K], ownHosts(local)[K], W.rec]) if (isObj(r)) Object.assign(rec, r);
    const facts = combineAccessFacts([R, ownHosts(remote)[K], ownHosts(local)[K]].map((r) => (isObj(r) ? r.access_facts : undefined)));
    if (facts !== undefined) rec.access_facts = facts;
    const cid = rec.computer_id as string;
    const ids = new Set<string>([...T, ...idsTied(remote, K), ...idsTied(local, K), ...idsTied(merged, K)]);
    const computer =
      computersOf(merged).find((c) => idOf(c) === cid) ?? computersOf(W.doc).find((c) => idOf(c) === cid);
    let pair: unknown;
    if ((rec.revision as number) > d) {
      pair = pairsOf(W.doc)[cid];
    } else {
      const mp = pairsOf(merged);
      pair = has(mp, cid) ? mp[cid] : Object.keys(mp).filter((id) => ids.has(id) && pairHostKey(mp[id]) === K).map((id) => mp[id])[0];
    }
    const passwords = isObj(merged.passwords) ? merged.passwords : {};
    const password = has(passwords, cid) ? passwords[cid] : undefined;
    removeTied(merged, ids);
    if (rec.excluded !== true && computer !== undefined) {
      (merged.computers as unknown[]).push(computer);
      if (pair !== undefined) merged.pairs = { ...(merged.pairs as Obj), [cid]: pair };
      if (password !== undefined) merged.passwords = { ...(merged.passwords as Obj), [cid]: password };
    }
    hosts[K] = rec;
  }
  return merged;
}

// ---- access facts

const PERMS = ["view", "input", "clipboard", "files"];
const positiveSafe = (v: unknown) => Number.isSafeInteger(v) && (v as number) > 0;
const STAMP = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$/;

function validGrant(g: unknown): boolean {
  if (!isObj(g) || !positiveSafe(g.revision) || typeof g.enabled !== "boolean" || typeof g.has_pair !== "boolean") return false;
  const p = g.perms;
  return Array.isArray(p) && new Set(p).size === p.length && p.every((x) => PERMS.includes(x as string)) && p.includes("view");
}

export function validAccessFacts(f: unknown): f is Obj {
  if (!isObj(f) || f.v !== 1 || !positiveSafe(f.revision) || typeof f.common_password !== "boolean") return false;
  const at = f.updated_at;
  if (typeof at !== "string" || at.length > 64 || !STAMP.test(at) || Number.isNaN(Date.parse(at))) return false;
  if (has(f, "conflicted") && f.conflicted !== true) return false;
  const grants = f.grants;
  if (!isObj(grants)) return false;
  const keys = Object.keys(grants);
  return keys.length <= 80 && keys.every((k) => /^[0-9a-f]{64}$/.test(k) && validGrant(grants[k]));
}

// Lists and objects as JSON lists of their parts (objects as [name, value] pairs in name order).
export function canonicalText(v: unknown): string {
  if (Array.isArray(v)) return JSON.stringify(v.map(canonicalText));
  if (isObj(v)) return JSON.stringify(Object.keys(v).sort().map((k) => [k, canonicalText(v[k])]));
  return JSON.stringify(v) ?? "null";
}

function reduced(f: Obj): string {
  const grants = f.grants as Obj;
  const g: Obj = {};
  for (const k of Object.keys(grants)) {
    const x = grants[k] as Obj;
    g[k] = { revision: x.revision, enabled: x.enabled, perms: [...(x.perms as string[])].sort(), has_pair: x.has_pair };
  }
  return canonicalText({ common_password: f.common_password, grants: g });
}

export function combineAccessFacts(values: unknown[]): Obj | undefined {
  const valid = values.filter(validAccessFacts);
  if (valid.length === 0) return undefined;
  const keyed = valid.map((f) => ({ f, text: canonicalText(f), rev: f.revision as number }));
  const top = Math.max(...keyed.map((k) => k.rev));
  const best = keyed.filter((k) => k.rev === top).sort((a, b) => (a.text < b.text ? -1 : a.text > b.text ? 1 : 0));
  const chosen = best[0].f;
  const mark = reduced(chosen);
  const conflict = best.some((k) => k.f.conflicted === true || reduced(k.f) !== mark);
  const ordered = [...keyed].sort((a, b) => a.rev - b.rev || (a.text < b.text ? -1 : a.text > b.text ? 1 : 0)).map((k) => k.f);
  const out: Obj = {};
  for (const f of ordered) Object.assign(out, f);
  Object.assign(out, chosen);
  const grants: Obj = {};
  for (const k of Object.keys(chosen.grants as Obj)) {
    const g: Obj = {};
    for (const f of ordered) {
      const x = (f.grants as Obj)[k];
      if (isObj(x)) Object.assign(g, x);
    }
    Object.assign(g, (chosen.grants as Obj)[k]);
    grants[k] = g;
  }
  out.grants = grants;
  delete out.conflicted;
  if (conflict) out.conflicted = true;
  return out;
}

// ---- the document

const MERGED = new Set(["computers", "groups", "passwords", "pairs", "blocked", "settings", "own_hosts"]);
const LOCAL_ONLY = ["device_key", "device_access"];

// A computer as it is stored on the server: without this device's local view of its access.
export function storedComputers(list: unknown[]): unknown[] {
  return list.map((c) => {
    if (!isObj(c) || !LOCAL_ONLY.some((k) => has(c, k))) return c;
    const copy = { ...c };
    for (const k of LOCAL_ONLY) delete copy[k];
    return copy;
  });
}

function required<T>(docs: Doc[], name: string, ok: (v: unknown) => v is T): T[] {
  return docs.map((d) => {
    const v = d[name];
    if (!ok(v)) throw new Error(`address book without ${name}`);
    return v;
  });
}

export function merge(base: Doc, local: Doc, remote: Doc): Doc {
  const out: Doc = {};
  for (const k of Object.keys(remote)) if (!MERGED.has(k)) out[k] = remote[k];
  const docs = [base, local, remote];
  const [bc, lc, rc] = required(docs, "computers", Array.isArray);
  const [bg, lg, rg] = required(docs, "groups", Array.isArray);
  const [bp, lp, rp] = required(docs, "passwords", isObj);
  out.computers = listMerge(bc, lc, rc);
  out.groups = listMerge(bg, lg, rg);
  // Members a document may lack count as empty; the result carries them when any document does.
  const list = (d: Doc, k: string) => (Array.isArray(d[k]) ? (d[k] as unknown[]) : []);
  const map = (d: Doc, k: string) => (isObj(d[k]) ? (d[k] as Obj) : {});
  if (docs.some((d) => has(d, "blocked"))) out.blocked = listMerge(list(base, "blocked"), list(local, "blocked"), list(remote, "blocked"));
  out.passwords = mapMerge(bp, lp, rp);
  if (docs.some((d) => has(d, "pairs"))) out.pairs = mapMerge(map(base, "pairs"), map(local, "pairs"), map(remote, "pairs"));
  if (docs.some((d) => has(d, "settings"))) {
    const b = map(base, "settings");
    const pick = (d: Doc) => (isObj(d.settings) ? d.settings : b);
    out.settings = mapMerge(b, pick(local), pick(remote));
  }
  const merged = reconcileOwnHosts(base, local, remote, out);
  merged.computers = storedComputers(merged.computers as unknown[]);
  return merged;
}

// Own-host exclusions win over leftovers: an excluded host's computers, pairs and passwords go. The
// same object comes back when nothing had to go.
export function normalise(doc: Doc): Doc {
  let out = doc;
  const hosts = ownHosts(doc);
  for (const K of Object.keys(hosts)) {
    const rec = hosts[K];
    if (!validOwnHost(rec) || !rec.excluded) continue;
    const ids = idsTied(out, K);
    const left =
      computersOf(out).some((c) => ids.has(idOf(c) as string)) ||
      Object.keys(pairsOf(out)).some((k) => ids.has(k)) ||
      (isObj(out.passwords) && Object.keys(out.passwords).some((k) => ids.has(k)));
    if (!left) continue;
    if (out === doc) out = { ...doc };
    removeTied(out, ids);
  }
  return out;
}
