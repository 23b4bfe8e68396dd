#include "quil/agent/shared.h"

#include <algorithm>
#include <array>

#include "unicode.h"

namespace quil::agent {

std::string_view client_name(Client c) { return json::Codec<Client>::name(c); }

std::string_view transfer_state_label(TransferState s) {
  static constexpr std::array<std::string_view, 5> kLabels = {"ReadyToPaste", "InProgress", "Done", "Failed",
                                                              "Cancelled"};
  return kLabels[static_cast<size_t>(s)];
}

namespace {

// Virtual-machine and remote-desktop viewers, and this system's own desktop program (a session that
// shows another computer's viewer counts as a remote desktop). Lower case.
constexpr std::array<std::string_view, 32> kViewerNames = {
    "vmware.exe",
    "vmplayer.exe",
    "virtualboxvm.exe",
    "vmconnect.exe",
    "mstsc.exe",
    "msrdc.exe",
    "tvnviewer.exe",
    "teamviewer.exe",
    "quilmar.exe",
    "tervane-desktop.exe",
    "com.vmware.fusion",
    "com.vmware.vmrc",
    "com.parallels.desktop.console",
    "com.parallels.desktop.appstore",
    "com.utmapp.utm",
    "org.virtualbox.app.virtualboxvm",
    "com.apple.screensharing",
    "com.apple.remotedesktop",
    "com.teamviewer.teamviewer",
    "com.philandro.anydesk",
    "com.carriez.rustdesk",
    "com.realvnc.vncviewer",
    "de.isolute.mac-vnc",
    "net.sourceforge.chicken",
    "com.edovia.screens.5",
    "tv.parsec.www",
    "com.lemonmojo.royaltsx.app",
    "com.citrix.receiver.icaviewer.mac",
    "com.vmware.horizon",
    "com.omnissa.horizon.client.mac",
    "quilmar-app.desktop",
    "quilmar-app.desktop.dev",
};
constexpr std::array<std::string_view, 8> kViewerPrefixes = {
    "anydesk", "rustdesk", "vncviewer", "mobaxterm", "com.microsoft.rdc", "com.p5sys.jump.mac.viewer",
    "com.parallels.winapp.", "com.vmware.proxyapp.",
};

constexpr std::string_view kViewerNote =
    " (a virtual machine or a remote desktop: which window inside it has the focus is not known, `window` checks "
    "only this one; check where typing lands with expect_change_in)";
static_assert(kViewerNote.size() == 170);

constexpr std::array<std::string_view, 4> kPermissions = {"clipboard", "input", "files", "view"};

}  // namespace

bool act_viewer_app_exact(std::string_view app) {
  const std::string name = unicode::lower(app);
  if (std::find(kViewerNames.begin(), kViewerNames.end(), name) != kViewerNames.end()) return true;
  return std::any_of(kViewerPrefixes.begin(), kViewerPrefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

void front_window_text(std::string_view app, std::string_view title, std::string& out) {
  out.append(app).append(" \u00AB").append(title).append("\u00BB");
  if (act_viewer_app_exact(app)) out.append(kViewerNote);
}

std::string front_window_text(std::string_view app, std::string_view title) {
  std::string out;
  front_window_text(app, title, out);
  return out;
}

bool perms_first_unknown(std::span<const json::Value> perms) {
  return std::any_of(perms.begin(), perms.end(), [](const json::Value& p) {
    const std::string* s = p.if_string();
    return !s || std::find(kPermissions.begin(), kPermissions.end(), *s) == kPermissions.end();
  });
}

bool json_fields_short_strings(const json::Value& object, std::span<const std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
    const json::Value* v = object.find(name);
    return !v || !v->is_string() || v->as_string().size() > 4096;
  });
}

bool json_items_find_by_id(std::span<const json::Value> items, std::string_view id) {
  return std::any_of(items.begin(), items.end(), [&](const json::Value& item) {
    const json::Value* v = item.find("id");
    return v && v->is_string() && v->as_string() == id;
  });
}

std::string computer_name_fold(std::string_view name) {
  std::string joined;
  size_t word_start = std::string_view::npos;
  auto end_word = [&](size_t at) {
    if (word_start == std::string_view::npos) return;
    if (!joined.empty()) joined += ' ';
    joined.append(name.substr(word_start, at - word_start));
    word_start = std::string_view::npos;
  };
  for (size_t i = 0; i < name.size();) {
    const size_t at = i;
    if (unicode::is_white_space(unicode::next_code_point(name, i)))
      end_word(at);
    else if (word_start == std::string_view::npos)
      word_start = at;
  }
  end_word(name.size());
  const std::string low = unicode::lower(joined);
  // "ё" (U+0451, D1 91) becomes "е" (U+0435, D0 B5).
  std::string out;
  out.reserve(low.size());
  for (size_t i = 0; i < low.size(); ++i) {
    if (low.compare(i, 2, "\xD1\x91") == 0) {
      out += "\xD0\xB5";
      ++i;
    } else {
      out += low[i];
    }
  }
  return out;
}

bool computer_matches(std::string_view id, std::string_view name, std::string_view argument,
                      std::string_view folded_argument) {
  return id == argument || computer_name_fold(name) == folded_argument;
}

}  // namespace quil::agent
