// Runs in the page's head, as a plain script: asks for the active language's catalogue chunk while
// the bundle is still arriving, so the bundle finds it at hand instead of fetching it after it ran.
// Not async: an async script is fetched at low priority and, on a busy machine, ran only after the
// bundle had been compiled, when the bundle had already asked for the catalogue itself.
(function () {
  // The main window's first view waits for the account service's answer too: inside the shell it is
  // asked for here as well, so that it travels while the bundle arrives; the bundle takes it once.
  var bridge = window.__QUIL__;
  if (bridge && !window.__TERVANE_PILL__ && !window.__TERVANE_INCOMING__) {
    try {
      var asked = bridge.invoke("auth_config", {});
      asked.catch(function () {});
      window.__QUIL_EARLY__ = { auth_config: asked };
    } catch (e) {
      /* the bundle asks itself */
    }
  }
  /*LANGUAGE*/
  var config = /*CONFIG*/null;
  var file = config && config.files[bootLanguage(config.languages)];
  if (!file) return;
  var link = document.createElement("link");
  link.rel = "modulepreload";
  link.href = file;
  document.head.appendChild(link);
})();
