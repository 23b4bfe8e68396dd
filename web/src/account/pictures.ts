// The computers' pictures as the front end uses them: a picture is asked for by the content hash the
// book names (the computer's `wallpaper`), this computer uploads its own wallpaper for its own entry,
// and a removed computer's picture is deleted 30 s later unless the computer came back meanwhile.
import type { AccountResult } from "./types";
import type { Doc } from "./merge";

// The first 16 bytes of SHA-256 of the bytes, as 32 lower-case hex digits.
export async function contentHash(bytes: Uint8Array<ArrayBuffer>): Promise<string> {
  const d = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(d.slice(0, 16), (b) => b.toString(16).padStart(2, "0")).join("");
}

// The Base64 text of a data URL: everything after its first ",".
export const dataUrlBase64 = (url: string) => url.slice(url.indexOf(",") + 1);

export function base64Bytes(b64: string): Uint8Array<ArrayBuffer> {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export const dataUrlHash = (url: string) => contentHash(base64Bytes(dataUrlBase64(url)));

export const FIT_BYTES = 60000;
export const FIT_WIDTH = 480;

// Redraws a picture `scale` times its size as a JPEG of that quality: the canvas in the page.
export type Redraw = (url: string, scale: (width: number) => number, quality: number) => Promise<string>;

// A picture of at most 60,000 estimated bytes is kept as it is; a larger one is drawn again at most
// 480 pixels wide (never enlarged) as a JPEG of quality 0.8.
export function fitDataUrl(url: string, redraw: Redraw): Promise<string> {
  const estimated = Math.floor(dataUrlBase64(url).length * 0.75);
  if (estimated <= FIT_BYTES) return Promise.resolve(url);
  return redraw(url, (width) => Math.min(1, FIT_WIDTH / width), 0.8);
}

// The canvas redraw of the page.
export const canvasRedraw: Redraw = (url, scale, quality) =>
  new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => {
      const s = scale(img.naturalWidth);
      const canvas = document.createElement("canvas");
      canvas.width = Math.round(img.naturalWidth * s);
      canvas.height = Math.round(img.naturalHeight * s);
      const g = canvas.getContext("2d");
      if (!g) return reject(new Error("no canvas"));
      g.drawImage(img, 0, 0, canvas.width, canvas.height);
      resolve(canvas.toDataURL("image/jpeg", quality));
    };
    img.onerror = () => reject(new Error("not a picture"));
    img.src = url;
  });

export interface PictureDeps {
  // A book command under the opened owner; a rejection counts as no answer.
  call(cmd: string, args: Record<string, unknown>): Promise<AccountResult>;
  // True when the book is open and "unlocked".
  unlocked(): Promise<boolean>;
  generation(): number;
  // The local book and an edit of it that resolves once saved.
  book(): Doc;
  edit(apply: (doc: Doc) => void): Promise<void>;
  busy?(): boolean;
}

const computerOf = (d: Doc, id: string) =>
  (Array.isArray(d.computers) ? d.computers : []).find((c) => (c as { id?: unknown }).id === id) as Record<string, unknown> | undefined;

export const DELETE_AFTER_MS = 30000;

export class PictureOps {
  // Both flags start true for each adaptor and are never set back.
  supported = true;
  uploads = true;
  constructor(private readonly deps: PictureDeps) {}

  private async ask(cmd: string, args: Record<string, unknown>): Promise<AccountResult | null> {
    try {
      return await this.deps.call(cmd, args);
    } catch {
      return null;
    }
  }

  // The computer's picture as a data URL, or null for every kind of failure.
  async wallpaper(computerId: string, hash: string): Promise<string | null> {
    if (!this.supported || !(await this.deps.unlocked())) return null;
    const at = this.deps.generation();
    const r = await this.ask("book_picture_get", { computerId, hash });
    if (this.deps.generation() !== at || !r) return null;
    if (r.ok) return typeof r.jpeg === "string" ? "data:image/jpeg;base64," + r.jpeg : null;
    if (r.error === "unsupported") this.supported = false;
    return null;
  }

  // Uploads a picture for the computer and records its hash in the book; never fails.
  async putWallpaper(computerId: string, url: string, stillCurrent: () => boolean = () => true): Promise<{ ok: true }> {
    const done = { ok: true as const };
    const at = this.deps.generation();
    const live = () => this.deps.generation() === at && stillCurrent();
    if (!live() || !this.uploads || !this.supported || !(await this.deps.unlocked()) || !live()) return done;
    const jpeg = dataUrlBase64(url);
    let hash: string;
    try {
      hash = await contentHash(base64Bytes(jpeg));
    } catch {
      return done;
    }
    const c = computerOf(this.deps.book(), computerId);
    if (!live() || !c || c.wallpaper === hash) return done;
    const r = await this.ask("book_picture_put", { computerId, jpeg });
    if (!live() || !r) return done;
    if (!r.ok) {
      if (r.error === "unsupported") this.supported = false;
      if (r.error === "unsupported" || r.error === "too-many") this.uploads = false;
      return done;
    }
    await this.deps.edit((d) => {
      const mine = computerOf(d, computerId);
      if (mine) mine.wallpaper = hash;
    });
    return done;
  }

  // After a computer's removal was saved: its picture goes 30 s later, unless the computer is back, the
  // account changed, or a sign-in or deletion is running.
  afterDelete(computerId: string): void {
    const at = this.deps.generation();
    setTimeout(() => {
      if (this.deps.generation() !== at || this.deps.busy?.() || computerOf(this.deps.book(), computerId)) return;
      void this.ask("book_picture_delete", { computerId });
    }, DELETE_AFTER_MS);
  }
}
