// How long a toast stays: its own time-out (0: until closed), else 3 s plus 40 ms a shown character,
// kept between 5 and 10 s. Pointing at it stops the clock; leaving restarts it with what was left,
// at least 1.5 s.
export interface ToastText {
  title: string;
  description?: string;
  action?: string;
  onAction?: () => void;
  timeout?: number;
  // A toast with the key of one shown replaces it.
  key?: string;
}

export const MAX_TOASTS = 3;

export function toastDuration(t: ToastText): number | null {
  if (t.timeout === 0) return null;
  if (t.timeout !== undefined) return t.timeout;
  const chars = t.title.length + (t.description?.length ?? 0) + (t.action?.length ?? 0);
  return Math.min(10_000, Math.max(5_000, 3_000 + 40 * chars));
}

export function resumeAfterHover(left: number): number {
  return Math.max(1_500, left);
}
