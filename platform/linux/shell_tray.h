#pragma once
// The tray icon of the shell: an ayatana app indicator (a StatusNotifierItem on the session bus with
// its menu exported over the bus) holding a GTK menu. Main thread only.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/platform/shell.h"

namespace quil::shell {

class Tray {
public:
  Tray(std::string app_id, std::string icon_path, std::function<void(const std::string&)> on_menu);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  // Builds the icon on the first call; later calls replace its menu and tooltip.
  tl::expected<void, std::string> set(std::string_view tooltip, const std::vector<TrayItem>& items);
  bool built() const { return indicator_ != nullptr; }
  // Sends what the bus connection still holds (the answer to a tray host's click on Quit, say)
  // before the program ends: unsent, the host gets "no reply" from a program that did quit.
  void flush();

private:
  std::string app_id_, icon_path_;
  std::function<void(const std::string&)> on_menu_;
  void* indicator_ = nullptr;  // AppIndicator*
};

}  // namespace quil::shell
