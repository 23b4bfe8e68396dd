#pragma once
// The in-process host's pairs, blocked list and settings: loading their files, saving them, and
// handing the blocked keys and discovery keys to the running native host.
//
//   m.pairs = native_load_pairs(folder);        // damaged file: set aside as pairs.json.damaged
//   native_set_blocks(host, list);              // saves, pushes, drops pairs, emits "engine-blocked"
//
// Lists are changed under the host's main lock; files, native calls and events come after it.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/desktop/engine/host_state.h"

namespace quil::desktop {

// A viewer that may come back (the front end's returning viewers), in list order.
using ReturningViewer = host::ReturningViewer;
// A blocked viewer as the front end lists it: newest first, `name` the account else the device.
struct BlockedViewer {
  std::string id, name, device, since;
  bool reported = false;
  bool operator==(const BlockedViewer&) const = default;
};

std::vector<ReturningViewer> pairs_returning_view(const std::vector<Pair>& list);
std::vector<BlockedViewer> blocked_list_view(const std::vector<Block>& list);
// The key texts of the blocked list, in order (the host-service link's copy).
std::vector<std::string> service_clone_text_list(const std::vector<Block>& list);

// pairs.json / blocked.json of a host folder. Missing: empty, quietly. Unreadable: empty and logged.
// Not a list of records: empty, logged, and the file moved aside to "<name>.damaged" so that the
// next save, which writes the list in memory, does not destroy what the person may still want.
std::vector<Pair> native_load_pairs(const std::filesystem::path& folder);
std::vector<Block> native_load_blocked(const std::filesystem::path& folder);

// Writes the list in memory ("pairs not saved: {}" / "blocked list not saved: {}" on failure). A
// saved pair list of a live host that is no assistance host starts the access-policy refresh.
void native_save_pairs(HostState& host);
void native_save_blocked(HostState& host);
// The blocked viewer keys to the running native host (none running: nothing).
void native_push_blocked_keys(HostState& host);
// Replaces the blocked list; equal after normalising: nothing saved, pushed or emitted.
void native_set_blocks(HostState& host, std::vector<Block> list);
// A complaint that goes with a block: the refused request's data (its host ticket) and who the viewer
// claimed to be, when the person chose to report it.
struct BlockComplaint {
  std::vector<uint8_t> request_data;
  std::optional<std::string> claimed;
};
// Adds one block after a refusal with "block"; a pair of the same viewer goes. With a complaint, the
// complaint task starts (engine_blocked_complaint_task).
void native_add_block(HostState& host, Block block, std::optional<BlockComplaint> complaint = std::nullopt);
// Its two halves: the block in memory and in the running engine, which from then on turns the key
// away itself and reports its tries (no disk: callable under the engine's lock); then the rest
// (saved, the pair gone, the complaint, "engine-blocked"), which may wait for the disk.
void native_block_now(HostState& host, Block block);
void native_block_kept(HostState& host, const std::string& key, std::optional<BlockComplaint> complaint = std::nullopt);
// Sends the complaint through the account side; once the service took it, the block with this key
// (if still listed) is marked reported, saved, and "engine-blocked" emitted; a failure is logged
// ("the complaint did not reach the service: {}").
void engine_blocked_complaint_task(HostState& host, std::string key, BlockComplaint complaint);
// The pair secrets and the owner's discovery secret as the native host's extra address keys; the
// error codes "host-unavailable", "invalid-owner-binding", "discovery-capacity".
tl::expected<void, std::string> native_apply_discovery_keys(HostState& host);

// settings.json of a host folder, under the process's one "settings store" lock. Loading never
// fails: missing gives a new host's defaults (requests on); unreadable or damaged gives the defaults
// with requests off and a log line.
host::Settings host_settings_load(const std::filesystem::path& folder);
// Writes the host's settings; nothing (and success) while no native host runs. Error: the write's.
tl::expected<void, std::string> host_settings_save(HostState& host);

}  // namespace quil::desktop
