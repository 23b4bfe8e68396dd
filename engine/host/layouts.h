#pragma once
// The host's keyboard layouts: the language of the layout in front, the installed ones, switching
// the window in front to a layout for a language, and the answer to an agent's layout request.
// They only read and ask the desktop, except layout_answer, which takes the host lock.
#include <optional>
#include <string>

#include "host_core.h"
#include "quil/platform/desktop.h"

namespace kvx::host {

// At most 15 bytes; "" when unknown.
std::string layout_front_language(quil::desk::Desktop& d);
// The distinct languages of the installed layouts in the system's order, joined by ","; a language
// that would make the text longer than `size` - 2 is left out.
std::string installed_layout_languages(quil::desk::Desktop& d, size_t size = 64);
// The primary language a language code belongs to, lower-cased ("nb" and "nn" -> "no", "kab" -> "tzm").
std::string primary_language(std::string code);
// The first installed layout whose primary language is the one asked for ("pt_BR" asks for "pt").
std::optional<int> layout_find_for_language(quil::desk::Desktop& d, const char* language);
// Asks for the layout unless a private window is in front.
void layout_request_switch(quil::desk::Desktop& d, int layout);
// Queues "layout-done" for the request id under the host lock and sends it after.
void layout_answer(HostCore& core, quil::desk::Desktop& d, HostLink& link, const char* id, uint64_t now);
// Whether the layout in front is `language` (non-empty, compared as texts).
bool layout_front_is(quil::desk::Desktop& d, const char* language);

}  // namespace kvx::host
