#pragma once
// The clipboard's log lines, under the tag "clip".
namespace kvx::clip {
void clip_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
}
