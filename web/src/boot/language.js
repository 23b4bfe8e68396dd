// The interface language as the plain start-up scripts see it, before the bundle runs: the saved
// "tervane.locale" when it is one of the languages, else the first browser language whose base is
// one, else English. The build pastes this function into each of those scripts.
function bootLanguage(languages) {
  var saved = null;
  try {
    saved = JSON.parse(localStorage.getItem("tervane.locale"));
  } catch (e) {
    saved = null;
  }
  if (languages.indexOf(saved) >= 0) return saved;
  var langs = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || ""];
  for (var i = 0; i < langs.length; i++) {
    var b = String(langs[i]).split("-")[0].toLowerCase();
    if (languages.indexOf(b) >= 0) return b;
  }
  return "en";
}
