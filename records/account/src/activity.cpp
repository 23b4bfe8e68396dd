#include "quil/records/account/activity.h"

namespace quil::account {

std::vector<LiveSession> live_sessions_from_marks(std::vector<Mark> marks,
                                                  const std::map<std::string, std::string, std::less<>>& computer_by_slot) {
  std::vector<LiveSession> out;
  for (Mark& m : marks) {
    const auto it = computer_by_slot.find(m.slot);
    if (it == computer_by_slot.end()) continue;
    out.push_back({it->second, std::move(m.device_id), std::move(m.device_name), std::move(m.platform), m.agent,
                   std::move(m.since), m.mine});
  }
  return out;
}

namespace {
std::string text_or_empty(const json::Value& element, std::string_view key) {
  const json::Value* v = element.find(key);
  const std::string* s = v ? v->if_string() : nullptr;
  return s ? *s : std::string();
}
}  // namespace

std::optional<ReturningViewer> returning_viewer_from_value(const json::Value& element) {
  const json::Value* id = element.find("id");
  if (!id || !id->is_string()) return std::nullopt;
  return ReturningViewer{id->as_string(), text_or_empty(element, "name"), text_or_empty(element, "device"),
                         text_or_empty(element, "since")};
}

std::vector<ReturningViewer> returning_viewers_from_status(const json::Value& status) {
  std::vector<ReturningViewer> out;
  const json::Value* returning = status.find("returning");
  if (!returning || !returning->is_array()) return out;
  for (const json::Value& e : returning->as_array())
    if (auto v = returning_viewer_from_value(e)) out.push_back(std::move(*v));
  return out;
}

}  // namespace quil::account
