// The first module the bundle evaluates: the load benchmark reads this mark to tell the time spent
// fetching and compiling the bundle from the time its modules take to run.
performance.mark("quil:eval");
export {};
