// Runs before the first paint: the saved theme on the document, and the transparent windows marked so
// they never flash an opaque background. Plain script: the page's policy allows no inline code.
(function () {
  var root = document.documentElement;
  var theme = "system";
  try {
    var saved = JSON.parse(window.localStorage.getItem("tervane.theme"));
    if (saved === "light" || saved === "dark" || saved === "system") theme = saved;
  } catch (e) {
    /* no storage, or not JSON: the system's theme */
  }
  if (theme === "system") {
    var dark = false;
    try {
      dark = window.matchMedia("(prefers-color-scheme: dark)").matches;
    } catch (e) {
      dark = false;
    }
    theme = dark ? "dark" : "light";
  }
  root.setAttribute("data-theme", theme);
  if (window.__TERVANE_PILL__) root.setAttribute("data-view", "pill");
  else if (window.__TERVANE_INCOMING__) root.setAttribute("data-view", "incoming");
})();
