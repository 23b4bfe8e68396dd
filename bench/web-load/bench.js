// Load timing of the built front end: "app" pages report when the main frame is mounted, "empty"
// pages (the yardstick: the same page with an empty root and no bundle) when the document is parsed.
// With "loop" the page walks through the rounds itself, reporting each through debug_log (the
// desktop program's WebKitGTK); without, the test driver reads window.__benchMs (chromium). In the
// loop each measured empty page is reached from another empty page ("hop", not measured), as
// chromium's fresh page is: reached straight from the app page, its time would be mostly the app
// page's teardown.
(function () {
  var q = new URLSearchParams(location.search);
  var kind = q.get("bench");
  // Inside the program (no account service here) the main frame is the first view of a person who
  // has chosen to go on without an account, a choice the device keeps; without it the first view
  // would be the question.
  if (window.__QUIL__) {
    try {
      localStorage.setItem("tervane.withoutAccount", "true");
    } catch (e) {
      /* the page then shows the question and reports nothing */
    }
  }
  var rounds = 15;
  if (!kind) {
    location.replace("empty.html?bench=hop&round=0&loop=1");
    return;
  }
  if (kind === "hop") {
    document.addEventListener("DOMContentLoaded", function () {
      location.replace("empty.html?bench=empty&round=" + q.get("round") + "&loop=1");
    });
    return;
  }
  var round = Number(q.get("round") || 0);
  function log(line) {
    var b = window.__QUIL__;
    return b ? b.invoke("debug_log", { message: line }) : Promise.resolve();
  }
  function next() {
    if (!q.get("loop")) return;
    if (kind === "empty") location.replace("index.html?bench=app&scenario=normal&round=" + round + "&loop=1");
    else if (round + 1 < rounds) location.replace("empty.html?bench=hop&round=" + (round + 1) + "&loop=1");
    else log("bench done");
  }
  function report(ms) {
    window.__benchMs = ms;
    log("bench " + kind + " " + ms.toFixed(2)).then(next, next);
  }
  if (kind === "empty") {
    document.addEventListener("DOMContentLoaded", function () {
      report(performance.now());
    });
    return;
  }
  var seen = new MutationObserver(function () {
    if (document.querySelector(".frame")) {
      seen.disconnect();
      var now = performance.now();
      var m = function (n) { var e = performance.getEntriesByName(n)[0]; return e ? e.startTime.toFixed(1) : "-"; };
      var js = performance.getEntriesByType("resource").filter(function (e) { return /index-.*\.js/.test(e.name); })[0];
      var dcl = performance.getEntriesByType("navigation")[0];
      window.__benchPhases = ("bench phases js-end " + (js ? js.responseEnd.toFixed(1) : "-") + " eval " + m("quil:eval") + " main " + m("quil:main") + " texts " + m("quil:texts") + " parsed " + (dcl ? dcl.domInteractive.toFixed(1) : "-") + " dcl " + (dcl ? dcl.domContentLoadedEventStart.toFixed(1) : "-") + " frame " + now.toFixed(1));
      log(window.__benchPhases);
      report(now);
    }
  });
  seen.observe(document.documentElement, { childList: true, subtree: true });
})();
