#pragma once
// The UI inspection an AI agent asks for with "inspect?": the structure of the window in front, its
// buttons, fields and items with their kinds, names, values, states and rectangles in the picture's
// coordinates, within strict limits (300 ms, 300 listed elements, 3000 visited, 32 levels, 48,640
// bytes of lines).
//
// This file holds the plain parts, with no tree and no I/O: reading the request, mapping and
// filtering one element into the walk's list, the limits, and the reply text. The walk over a tree
// is in inspect_walk.h, the serving of a request in inspect_answer.h.
//
//   InspectWalk* w = inspect_walk_new();
//   inspect_walk_init(w, transform, nullptr, now);
//   ElementData e{"button", "OK", "", 0, {10, 10, 90, 40}};
//   int me = inspect_add_element(w, -1, &e);        // listed: its index; else the parent's
//   inspect_format_reply(w, "17", "ok", "app", "Title", out, size);
//   // "17\tok\t1920x1080\t1\t-\tapp\tTitle\n0\tbutton\t-\t10,10,90,40\tOK\t\n"
#include <cstddef>
#include <cstdint>

namespace kvx::host {

inline constexpr int kInspectMaxNodes = 300;
inline constexpr int kInspectMaxVisits = 3000;
inline constexpr int kInspectMaxDepth = 32;
inline constexpr uint64_t kInspectMaxText = 48'640;
inline constexpr uint64_t kInspectBudgetUs = 300'000;
inline constexpr size_t kInspectReplySize = 49'152;
inline constexpr int kInspectQueueSize = 3000;

// Limit flags.
enum : uint32_t {
  kLimitNodes = 1u << 0,
  kLimitVisits = 1u << 1,
  kLimitTime = 1u << 2,
  kLimitSize = 1u << 3,
  kLimitDepth = 1u << 4,
};

// Node flags, in the order of their words.
enum : uint32_t {
  kNodeFocused = 1u << 0,
  kNodeSelected = 1u << 1,
  kNodeChecked = 1u << 2,
  kNodeMixed = 1u << 3,
  kNodeExpanded = 1u << 4,
  kNodeCollapsed = 1u << 5,
  kNodePassword = 1u << 6,
  kNodeReadOnly = 1u << 7,
  kNodeCut = 1u << 8,
};

struct InspectNode {
  int32_t parent = -1;
  int32_t depth = 0;
  uint32_t flags = 0;
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  char kind[24] = {};
  char name[101] = {};
  char value[101] = {};
};

// From screen pixels to the picture the viewer receives.
struct InspectTransform {
  double origin_x = 0, origin_y = 0;
  double screen_w = 0, screen_h = 0;
  int32_t pic_w = 0, pic_h = 0;
};

struct InspectWalk {
  double origin_x = 0, origin_y = 0;
  double screen_w = 0, screen_h = 0;
  int32_t pic_w = 0, pic_h = 0;
  int32_t has_region = 0;
  int32_t region[4] = {};
  uint64_t deadline = 0;
  int32_t visits = 0;
  int32_t count = 0;
  uint32_t limits = 0;
  uint64_t text_used = 0;
  InspectNode nodes[kInspectMaxNodes];
};

// What the reader found of one element.
struct ElementData {
  const char* kind = "";
  const char* name = "";
  const char* value = "";
  uint32_t flags = 0;  // focused, selected, checked, mixed, expanded, collapsed, password, readonly
  double rect[4] = {};  // left, top, right, bottom in screen pixels
};

// Heap walk (about 70 KiB); null when memory runs out. Free with delete.
InspectWalk* inspect_walk_new();

// 1 when well-formed: `id` (char[24]) gets the 1..23 digits; with a region, has_region = 1 and
// region = x0, y0, x1, y1 (each within 32 bits, x0 < x1, y0 < y1).
int inspect_parse_request(const char* text, char id[24], int32_t region[4], int32_t* has_region);
void inspect_walk_init(InspectWalk* w, const InspectTransform& t, const int32_t* region, uint64_t now);
int inspect_walk_may_go_on(InspectWalk* w, uint64_t now);
int inspect_add_element(InspectWalk* w, int parent, const ElementData* e);
// One line into out[512]; its length.
int inspect_element_line(const InspectNode& n, char out[512]);
// Writes the reply (no zero byte at its end); its length.
size_t inspect_format_reply(const InspectWalk* w, const char* id, const char* word, const char* program,
                            const char* title, char* out, size_t size);
// Cleaned, escaped copy in at most n - 1 bytes; 1 when it had to be cut.
int text_clean_into(char* out, size_t n, const char* text);

}  // namespace kvx::host
