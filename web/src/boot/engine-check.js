// Runs last on the page, as a plain script: when the web view is too old for the interface, the
// bundle mounts nothing and this card says what to do instead of leaving the window blank.
(function () {
  /*LANGUAGE*/
  var config = /*CONFIG*/null;
  if (window.__TERVANE_PILL__ || window.__TERVANE_INCOMING__ || !config) return;

  var ua = navigator.userAgent || "";
  var chrome = /Chrom(?:e|ium)\/(\d+)/.exec(ua);
  var major = chrome ? Number(chrome[1]) : null;
  var supports = function (prop, value) {
    try {
      return CSS.supports(prop, value);
    } catch (e) {
      return false;
    }
  };
  var styles =
    typeof CSS !== "undefined" &&
    typeof CSS.supports === "function" &&
    typeof CSSLayerBlockRule !== "undefined" &&
    supports("color", "oklch(0.5 0.1 260)") &&
    supports("color", "color-mix(in srgb, red, blue)");
  if (!(major !== null && major < config.minChromium) && styles) return;

  window.__TERVANE_OLD_ENGINE__ = true;
  var lang = bootLanguage(config.languages);
  var t = config.texts[lang] || {};
  var text = function (key, args) {
    var s = t[key] || key;
    for (var k in args || {}) s = s.split("{" + k + "}").join(args[k]);
    return s;
  };
  document.documentElement.lang = lang === "zh" ? "zh-CN" : lang;
  document.title = text("app.name");

  var dark = document.documentElement.getAttribute("data-theme") === "dark";
  var fg = dark ? "#e8e8ec" : "#1b1b1f";
  var root = document.getElementById("root");
  var card = document.createElement("div");
  card.id = "root";
  card.style.cssText =
    "position:fixed;inset:0;display:flex;align-items:center;justify-content:center;font-family:system-ui,sans-serif;" +
    "background:" + (dark ? "#111114" : "#f4f4f6") + ";color:" + fg;
  var drag = document.createElement("div");
  drag.setAttribute("data-drag-region", "");
  drag.style.cssText = "position:fixed;top:0;left:0;right:0;height:40px;-webkit-app-region:drag";
  card.appendChild(drag);
  var box = document.createElement("div");
  box.style.cssText =
    "max-width:480px;padding:32px;border-radius:16px;box-sizing:border-box;background:" + (dark ? "#1e1e23" : "#ffffff");
  var add = function (tag, content, css) {
    var el = document.createElement(tag);
    el.textContent = content;
    if (css) el.style.cssText = css;
    box.appendChild(el);
    return el;
  };
  var quit = function () {
    if (window.__QUIL__) window.__QUIL__.invoke("quit_app", {}).catch(function () {});
    else window.close();
  };
  var windows = /Windows/.test(ua);
  if (windows) {
    add("h1", text("engine.title"), "font-size:20px;margin:0 0 12px");
    add("p", text("engine.text"), "margin:0 0 12px");
    var edge = /Edg\/([\d.]+)/.exec(ua);
    var installed = edge ? edge[1] : major !== null ? String(major) : null;
    if (installed) add("p", text("engine.version", { version: installed, minimum: config.minWebView2 }), "margin:0 0 12px");
    add("p", text("engine.steps"), "margin:0 0 16px");
    var link = add("a", text("engine.download"), "display:inline-block;padding:8px 16px;border-radius:8px;background:#3b6cf6;color:#fff;text-decoration:none;margin-right:8px");
    link.href = config.downloadUrl;
    link.target = "_blank";
    link.rel = "noopener";
  } else {
    add("h1", text("engine.otherTitle"), "font-size:20px;margin:0 0 12px");
    add("p", text("engine.otherText"), "margin:0 0 16px");
  }
  var button = add("button", text("engine.quit"), "padding:8px 16px;border-radius:8px;border:1px solid #8886;background:transparent;color:" + fg);
  button.addEventListener("click", quit);
  if (windows) add("p", config.downloadUrl, "margin:16px 0 0;font-size:12px;user-select:all;word-break:break-all");
  card.appendChild(box);
  if (root && root.parentNode) root.parentNode.replaceChild(card, root);
  else document.body.appendChild(card);
})();
