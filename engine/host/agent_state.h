#pragma once
// What the host tells a viewer's AI agent: the agent's own state (accepted, refused, paused by the
// person here, blocked by the program in front, stopped), the program in front, the keyboard layouts
// and the focused text field. Plain functions over one record and `now` (engine microseconds).
//
// Every function runs with the host lock held and never sends: it appends control messages to the
// caller's `AgentMessages`, which the caller sends in order after leaving the lock. A null list is
// allowed: the state changes, nothing is queued.
//
//   AgentMessages out{};
//   { std::lock_guard l(host.lock); agent_state_pause(host.agent, now, &out); }
//   send_all(out);  // "agent-state" "paused 5000"
#include <cstdint>

namespace kvx::host {

struct AgentState {
  int32_t enabled = 0;
  char agent[49] = {};
  uint64_t pause_until = 0;
  int32_t paused = 0;
  char front_program[128] = {};
  char front_title[121] = {};
  int32_t front_changed = 0;
  uint64_t front_sent_at = 0;
  int32_t blocked = 0;
  int32_t blocked_sent = 0;
  char layout[16] = {};
  char layouts[64] = {};
  int32_t layout_changed = 0;
  uint64_t layout_sent_at = 0;
  char field_line[1000] = {};
  int32_t field_changed = 0;
  uint64_t field_sent_at = 0;
};

struct AgentMessages {
  int32_t count = 0;
  struct Entry {
    char name[16];
    char value[1000];
  } entries[6];
};
// Appends one message (name cut to 15 bytes, value to 999); dropped when six are queued.
void agent_messages_add(AgentMessages* out, const char* name, const char* value);

// Field flags.
enum : uint32_t {
  kFieldPassword = 1u << 0,
  kFieldReadOnly = 1u << 1,
  kFieldMultiLine = 1u << 2,
  kFieldNoValue = 1u << 3,
  kFieldValueCut = 1u << 4,
};

struct FieldInfo {
  int32_t present = 0;
  char kind[24] = {};
  char name[121] = {};
  uint32_t flags = 0;
  int32_t caret = -1;
  int32_t selection = -1;
  int32_t length = -1;
  int32_t offset = -1;
  char value[8192] = {};
};

// How long local input pauses the agent.
inline constexpr uint64_t kAgentPauseUs = 5'000'000;
// The shortest time between two messages of one kind.
inline constexpr uint64_t kAgentPacingUs = 250'000;

// Cuts `in` to at most `limit` bytes without splitting a UTF-8 sequence and turns control bytes
// into spaces; `out` has room for limit + 1.
void cut_and_clean(char* out, uint64_t limit, const char* in);

void agent_state_init(AgentState& s, int enabled);
void agent_state_set_enabled(AgentState& s, int enabled);
int agent_state_active(const AgentState& s);
int agent_state_set_agent(AgentState& s, const char* name, AgentMessages* out);
void agent_state_pause(AgentState& s, uint64_t now, AgentMessages* out);
int agent_state_input_allowed(const AgentState& s, uint64_t now, int is_release);
int agent_stop_combo(uint8_t modifiers, int usage);
int agent_state_field_wanted(const AgentState& s, uint64_t now);
// "off", "paused", "blocked" or null.
const char* agent_state_refusal(const AgentState& s, uint64_t now);
void agent_state_set_front(AgentState& s, const char* program, const char* title, uint64_t now, AgentMessages* out);
void agent_state_set_layout(AgentState& s, const char* layout, const char* layouts);
void agent_state_layout_update(AgentState& s, const char* layout, const char* layouts, uint64_t now,
                               AgentMessages* out);
void agent_state_layout_done(AgentState& s, const char* layout, const char* layouts, const char* id, uint64_t now,
                             AgentMessages* out);
void agent_state_field_update(AgentState& s, const FieldInfo* field, uint64_t now, AgentMessages* out);
void agent_state_field_done(AgentState& s, const FieldInfo* field, const char* id, uint64_t now,
                            AgentMessages* out);
void agent_state_tick(AgentState& s, uint64_t now, AgentMessages* out);
void agent_field_line(const AgentState& s, const FieldInfo* field, uint64_t now, char out[1000]);
int agent_program_blocked(const char* program);

}  // namespace kvx::host
