#include "journal_part.h"

const kvx::PartHooks kJournalHooks = {
    .first_kind = 40,
    .last_kind = 41,
    .on_record =
        [](void* self, uint8_t kind, const uint8_t* body, size_t len, uint64_t) {
          std::string c = "record " + std::to_string(kind) + ":";
          for (size_t i = 0; i < len; ++i) c += " " + std::to_string(body[i]);
          static_cast<Journal*>(self)->calls.push_back(c);
        },
    .on_tick =
        [](void* self, uint64_t) {
          auto* j = static_cast<Journal*>(self);
          j->calls.push_back("tick");
          return j->next;
        },
    .on_link =
        [](void* self, bool up, uint64_t) { static_cast<Journal*>(self)->calls.push_back(up ? "up" : "down"); },
    .on_reset = [](void* self) { static_cast<Journal*>(self)->calls.push_back("reset"); },
};
