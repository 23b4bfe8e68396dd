#include "agent_view.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "quil/platform/picture_codec.h"

namespace quil::demo {
namespace {

// The field line's columns, as the agent reads them.
std::string describe_field(const std::string& line) {
  static const char* const names[] = {"kind", "flags", "caret+selection", "length", "offset", "name", "value"};
  std::ostringstream out;
  std::istringstream in(line);
  std::string col;
  for (int i = 0; i < 7 && std::getline(in, col, '\t'); ++i) out << (i ? ", " : "") << names[i] << " \"" << col << "\"";
  return out.str();
}

}  // namespace

bool agent_view_part(ViewerEngine* v, const WaitEvent& wait_event, const std::function<void(const std::string&)>& say,
                     const std::string& out_dir) {
  say("an AI agent drives the view now: the host tells it what has the keyboard focus");
  view_send_control(v, "agent", "demo agent");
  const std::string field = wait_event("field", "", 10000);
  if (field.empty()) say("no field came (is the accessibility bus there?)");
  else say("the focused field as the agent gets it: " + describe_field(field));

  view_send_control(v, "inspect?", "1");
  const std::string tree = wait_event("tree", "1\t", 10000);
  if (tree.empty()) {
    say("no tree came");
  } else {
    say("the window in front as the agent gets it (depth, kind, states, rectangle, name, value):");
    std::istringstream in(tree);
    for (std::string line; std::getline(in, line);) say("  " + line);
  }

  // A thumbnail of 160 pixels, grey, the way an agent checks cheaply whether the screen changed.
  std::vector<uint8_t> grey(160 * 160);
  int32_t w = 0, h = 0;
  const uint64_t n = view_frame_thumbnail(v, 160, grey.data(), grey.size(), &w, &h);
  bool thumb_ok = false;
  if (n > 0) {
    std::vector<uint8_t> bgra(size_t(w) * h * 4);
    for (size_t i = 0; i < size_t(w) * h; ++i) bgra[i * 4] = bgra[i * 4 + 1] = bgra[i * 4 + 2] = grey[i], bgra[i * 4 + 3] = 255;
    std::vector<uint8_t> png;
    const std::string path = out_dir + "/thumbnail.png";
    if (quil::picture::encode(bgra.data(), w, h, 0, &png)) {
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                  static_cast<std::streamsize>(png.size()));
      thumb_ok = true;
      say("a " + std::to_string(w) + "x" + std::to_string(h) + " grey thumbnail of the host's screen is in " + path);
    }
  }
  if (!thumb_ok) say("no thumbnail could be taken");
  view_send_control(v, "agent", "");
  return !field.empty() && !tree.empty() && thumb_ok;
}

}  // namespace quil::demo
