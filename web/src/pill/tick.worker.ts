// Ticks for the pill's heartbeat from a worker, whose timers keep running while the page is hidden.
let timer: ReturnType<typeof setInterval> | undefined;
self.onmessage = (e: MessageEvent<number>) => {
  if (timer !== undefined) clearInterval(timer);
  const ms = typeof e.data === "number" && e.data >= 100 ? e.data : 2000;
  timer = setInterval(() => self.postMessage(0), ms);
};
