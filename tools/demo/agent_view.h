#pragma once
// The demo's agent step: what an AI agent learns of the host's screen through the view, printed as
// the agent gets it (the focused field, the tree of the window in front) and a grey thumbnail saved.
#include <functional>
#include <string>

#include "korvex/viewer.h"

namespace quil::demo {

// The first event of that kind with a payload that starts with `prefix` (an empty payload never
// counts: the field line is empty until the field was read) within `ms`, or "".
using WaitEvent = std::function<std::string(const std::string& kind, const std::string& prefix, int ms)>;

// True when the field, the tree and the thumbnail came; `say` prints a line.
bool agent_view_part(ViewerEngine* v, const WaitEvent& wait_event, const std::function<void(const std::string&)>& say,
                     const std::string& out_dir);

}  // namespace quil::demo
