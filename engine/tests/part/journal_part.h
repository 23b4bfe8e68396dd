#pragma once
// A part that writes down every hook call, in order; its tick asks for the round the test sets. It is
// built as every part is (quil_engine_part): it sees korvex/part.h and nothing of the transport.
#include <cstdint>
#include <string>
#include <vector>

#include "korvex/part.h"

struct Journal {
  Endpoint* ep = nullptr;
  std::vector<std::string> calls;  // "record K: b b b", "tick", "up", "down", "reset"
  uint64_t next = 0;               // what its tick answers
};

// Kinds 40 and 41.
extern const kvx::PartHooks kJournalHooks;
