#pragma once
// printf-style lines into the engine's log under an area tag ("host", "video", "enc").
namespace quil::hostvideo {
void vlog(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
}
