// Relative moments for the interface: "time.*" keys with their arguments.
export interface Moment {
  key: string;
  args: Record<string, string | number>;
}

const MIN = 60_000;
const DAY = 86_400_000;

function sameDay(a: Date, b: Date) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function timeOfDay(d: Date, locale: string): string {
  return new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit", hour12: false }).format(d);
}

// A moment more than five minutes ahead reads as a near date ("near" is the caller's formatting).
export function relativeMoment(at: Date, now: Date, locale: string): Moment | { near: true } {
  const diff = now.getTime() - at.getTime();
  if (diff < 0) return -diff < 5 * MIN ? { key: "time.justNow", args: {} } : { near: true };
  if (diff < MIN) return { key: "time.justNow", args: {} };
  if (diff < 60 * MIN) return { key: "time.minutesAgo", args: { count: Math.floor(diff / MIN) } };
  const time = timeOfDay(at, locale);
  if (sameDay(at, now)) return { key: "time.today", args: { time } };
  const yesterday = new Date(now.getTime());
  yesterday.setDate(now.getDate() - 1);
  if (sameDay(at, yesterday)) return { key: "time.yesterday", args: { time } };
  if (diff > 365 * DAY) return { key: "time.longAgo", args: {} };
  const opts: Intl.DateTimeFormatOptions = { day: "numeric", month: "long" };
  if (at.getFullYear() !== now.getFullYear()) opts.year = "numeric";
  const date = new Intl.DateTimeFormat(locale, opts).format(at).replace(/\s*г\.$/, "");
  return { key: "time.dated", args: { date, time } };
}

function dayStart(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

// A near date: within a day of today the relative day's name and the time; in this year the day,
// the short month and the time; else the day, the short month and the year.
export function nearDate(at: Date, now: Date, locale: string): string {
  const days = Math.round((dayStart(at) - dayStart(now)) / DAY);
  const time = timeOfDay(at, locale);
  if (Math.abs(days) <= 1) return `${new Intl.RelativeTimeFormat(locale, { numeric: "auto" }).format(days, "day")} ${time}`;
  if (at.getFullYear() === now.getFullYear())
    return `${new Intl.DateTimeFormat(locale, { day: "numeric", month: "short" }).format(at)} ${time}`;
  return new Intl.DateTimeFormat(locale, { day: "numeric", month: "short", year: "numeric" }).format(at);
}

// A duration: under a minute in seconds; else hours and minutes in the short unit form, a part that
// is zero left out. Number and unit keep a non-breaking space: Intl's own blank is made one, and where
// it writes none (Chinese "22秒") one goes between them, as the catalogues write "2 秒".
export function durationText(seconds: number, locale: string): string {
  const unit = (n: number, u: "second" | "minute" | "hour") =>
    new Intl.NumberFormat(locale, { style: "unit", unit: u, unitDisplay: "short" })
      .format(n)
      .replace(/ /g, "\u00a0")
      .replace(/(\d)(?=\p{L})/u, "$1\u00a0");
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return unit(s, "second");
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return [h ? unit(h, "hour") : "", m ? unit(m, "minute") : ""].filter(Boolean).join(" ");
}

// An amount in roubles: no decimals, the narrow symbol, a non-breaking space before it.
export function roubles(amount: number, locale: string): string {
  return new Intl.NumberFormat(locale, { style: "currency", currency: "RUB", currencyDisplay: "narrowSymbol", maximumFractionDigits: 0 })
    .format(amount)
    .replace(/ /g, "\u00a0");
}

// Seconds left until `at` as the shell writes short durations.
export function leftText(at: number, now: number): string {
  const s = Math.max(0, Math.ceil((at - now) / 1000));
  const m = Math.floor(s / 60);
  return m > 0 ? `${m}:${String(s % 60).padStart(2, "0")}` : `0:${String(s).padStart(2, "0")}`;
}
