#pragma once
// The engine's formatted log line, for the transport and the parts alike (engine.h has the plain one).
namespace kvx {

// Formats the message into 1024 bytes (longer messages are cut) and writes one line under `tag`.
void log_print(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kvx
