#pragma once
// The payload texts of the viewer's events, built without any view: offer lists, send and save
// progress, drop results. The desktop parses these texts, so their shapes are fixed.
//
//   TransferOffer o = ...;                       // two files
//   view_offer_json(o, "clipboard")  ->  {"offer":7,"from":"clipboard","items":[{"name":"a.txt",...}]}
//
// Names and paths are escaped by view_json_escape: control bytes as \u00XX, quote and backslash with
// a backslash, valid UTF-8 copied unchanged and every byte that is not part of valid UTF-8 replaced
// by U+FFFD, so the app's strict JSON reader never meets a broken text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvex/engine.h"

namespace kvx::viewer {

void view_json_escape(std::string_view text, std::string& out);
// None when the offer holds no item other than pictures.
std::optional<std::string> view_offer_json(const TransferOffer& offer, const char* from);
std::string view_send_progress_json(uint32_t offer, uint64_t got, uint64_t total);
// `result`: 0 running, positive done, -6 cancelled, other negative failed.
std::string view_save_progress_json(int32_t job, uint64_t got, uint64_t total, int32_t result, const char* path);
std::string view_drop_json(int items, uint64_t size);
std::string view_drop_error_json(const char* word);

}  // namespace kvx::viewer
