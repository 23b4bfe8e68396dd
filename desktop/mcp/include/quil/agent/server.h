#pragma once
// The desktop program's agent server: the agent service (access policy "policy.json", approvals,
// the computer catalogue, the journal), the tool dispatcher, the agent pipe with its connections and
// the check of who connects, and the start-up that ties them together (McpState, mcp_setup).
//
//   McpState state;
//   mcp_setup(state, shell);           // service, run marker, pipe (when agents are on), 5 s sweep
//   state.service()->set_enabled(true);  pipe_server_start(state);
//
// A pipe connection: Hello {"quilmar":1,"version":V}, then one call line per tool call, each run on
// a thread of its own through tools_dispatch; results are written in the order the calls finish.
// The pipe is a Unix-domain socket (quil/platform/local_socket.h) whose name and folder are the
// bridge's (pipe_default_name); only a process of this user with a parent that was started before
// it is served.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "quil/agent/journal.h"
#include "quil/agent/sessions.h"
#include "quil/base/json.h"
#include "quil/platform/local_socket.h"
#include "quil/records/account/host_files.h"
#include "quil/records/agent/front_end.h"  // Answer, OpenResult
#include "quil/records/agent/tool_args.h"  // CatalogEntry: a computer the front end handed over (memory only)

namespace quil::agent {

using account::ClientRecord;
using account::Policy;

inline constexpr std::string_view kNotSupported = "AI agents are not supported on this system yet";
inline constexpr uint64_t kApprovalWaitUs = 25'000'000;
inline constexpr uint64_t kCatalogWaitUs = 10'000'000;
inline constexpr uint64_t kSweepEveryUs = 5'000'000;

class AgentTransfers;

// The folders and the transfer table one file call may use (files.h).
struct TransferRoots {
  std::vector<std::string> upload_roots;
  std::filesystem::path home;
  std::filesystem::path download_dir;
  std::string computer_name;  // the session's computer, for the per-computer download folder
  std::shared_ptr<AgentTransfers> transfers;
};

// What a call carries from its pipe connection.
struct CallerInfo {
  std::string name;
  std::string version;
  std::string path;
  std::optional<std::string> cwd;
  uint64_t connection = 0;
  bool one_shot = false;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// done, total (none: unknown), message
using ProgressReporter = std::function<void(uint64_t, std::optional<uint64_t>, std::string)>;

// The view operations on the user's remote computers (the desktop object): the registry's
// (`SessionViews`) and the agent tools' own. A session without an open view is ignored by every
// operation; those with a result answer none (or false).
struct Picture {
  std::vector<uint8_t> bytes;  // encoded, at most 16 MiB
  std::string mime;            // "image/png" or "image/jpeg"
  uint32_t frame_w = 0, frame_h = 0;
  uint32_t picture_w = 0, picture_h = 0;
};
struct Region {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
// What the view last learnt about the remote clipboard.
struct RemoteClipboardState {
  std::string text;        // kind text: the text; kind files: the host's offer description (JSON), empty for our own upload
  uint64_t sequence = 0;   // grows with every update
  uint32_t offer = 0;      // the host's offer of a picture or files
  bool fresh = false;      // copied while the agent had the session
  uint8_t kind = 0;        // 0 empty, 1 text, 2 picture, 3 files
};
struct ScaledPicture {
  std::vector<uint8_t> jpeg;
  uint32_t width = 0, height = 0;
};

// One input event for the view: kind 0 pointer move, 1 mouse button, 2 wheel, 3 key (a USB HID
// keyboard usage), 4 one typed character; x and y in native pixels (65535: no position).
struct InputEvent {
  uint8_t kind = 0;
  int32_t x = 0, y = 0;
  uint32_t button = 0;  // 1 left, 2 middle, 3 right
  bool down = false;
  int32_t dx = 0, dy = 0;
  uint16_t key = 0;
  char32_t character = 0;
  bool operator==(const InputEvent&) const = default;
};
inline constexpr int32_t kNoPosition = 65535;
enum class InputAnswer : uint8_t { accepted, queue_full, refused, no_view };
// A grey thumbnail of a box of the frame, with the native size of that frame.
struct RegionThumbnail {
  Thumbnail thumb;
  uint32_t frame_w = 0, frame_h = 0;
};

class AgentHost : public SessionViews {
public:
  // The act side's operations. A session without a view answers none (no_view, false); the
  // defaults are those of a host without any view.
  // A thumbnail of a box (x1, y1 exclusive); none for an empty box or a limit outside 1..2560.
  virtual std::optional<RegionThumbnail> region_thumbnail(const std::string&, Region, uint32_t) { return std::nullopt; }
  // A reading that changes whenever a new frame arrived.
  virtual std::optional<uint64_t> frame_counters(const std::string&) { return std::nullopt; }
  virtual InputAnswer send_input(const std::string&, const InputEvent&) { return InputAnswer::no_view; }
  // The number of the latest input sent, and the number the host has handled everything before.
  virtual std::optional<uint32_t> last_frame(const std::string&) { return std::nullopt; }
  virtual std::optional<uint32_t> frame_mark(const std::string&) { return std::nullopt; }
  virtual void wake_view(const std::string&) {}

  // None while the view has no frame yet. Quality 0 gives PNG.
  virtual std::optional<Picture> screenshot(const std::string& session, std::optional<Region> region, uint32_t longest,
                                            bool flag, uint8_t quality) = 0;
  // A small grey-level thumbnail of the whole frame.
  virtual std::optional<Thumbnail> frame_thumbnail(const std::string& session, uint32_t longest) = 0;
  // A message of the session's channel is in flight.
  virtual bool busy(const std::string& session) = 0;
  // The host's last reply text.
  virtual std::optional<std::string> peer_text(const std::string& session) = 0;

  // --- files and the clipboard (a host without them refuses every one) ---
  virtual std::optional<RemoteClipboardState> view_status(const std::string&) { return std::nullopt; }
  // Hands the host a text for its clipboard; false: refused.
  virtual bool send_request(const std::string&, const std::string&) { return false; }
  // Offers local files (or one picture) to the host's clipboard, or drops them at a point of its
  // screen; the offer number, none when refused.
  virtual std::optional<uint32_t> offer_files(const std::string&, const std::vector<std::string>&, bool,
                                              std::optional<std::pair<int32_t, int32_t>>) {
    return std::nullopt;
  }
  virtual void cancel_offer(const std::string&, uint32_t) {}
  // Saves the host's offer into a local folder; the save number, none when refused.
  virtual std::optional<uint32_t> save_files(const std::string&, uint32_t, const std::filesystem::path&) {
    return std::nullopt;
  }
  virtual void cancel_save(const std::string&, uint32_t) {}
  // A picture re-encoded as JPEG with its longer side at most `max_side`; none: not a picture.
  virtual std::optional<ScaledPicture> rescale_picture(std::span<const uint8_t>, uint32_t, uint8_t) {
    return std::nullopt;
  }
};

// The "mcp-" events towards the front end: the registry's ("mcp-session", "mcp-close") and the
// service's own. Called under a session's hold lock: implementations only hand the event on.
class AgentUiEvents : public SessionEvents {
public:
  // "mcp-approve": brings the main window forward and asks the user about a client.
  virtual void approve_request(const std::string& request, const std::string& name, const std::string& version,
                               const std::string& path) = 0;
  // "mcp-status": the policy changed.
  virtual void status_changed() = 0;
  // "mcp-open" {request, computer_id, agent}: the front end opens (or attaches) a tab for an agent.
  virtual void open_request(uint64_t request, const std::string& computer_id, const std::string& agent) = 0;
};

// The tools that later parts of the program serve. An empty `open_session` or `close_session` is
// served by the service's own session registry; any other empty entry answers that agents are
// not supported here yet.
using ToolEntry = std::function<json::Value(const json::Value& args, const CallerInfo& caller,
                                            const CancelFlag& cancel, const ProgressReporter* progress)>;
struct ToolEntries {
  ToolEntry open_session;
  ToolEntry act;
  ToolEntry upload_files;
  ToolEntry download_files;
  ToolEntry close_session;
};

// Sleeps for the given microseconds; tests move a clock instead.
using Sleeper = std::function<void(uint64_t us)>;

class ViewEventQueue;

struct ServiceConfig {
  std::filesystem::path agent_dir;  // "policy.json" lives here
  std::filesystem::path log_dir;    // "agents.log" lives here
  std::filesystem::path home;
  std::string version;              // sent in every Hello
  std::shared_ptr<AgentHost> host;
  std::shared_ptr<AgentUiEvents> ui;
  ToolEntries tools;
  // The engine log's "web" lines ("mcp: ..."); stderr when empty.
  std::function<void(const std::string&)> log;
  SessionTimings timings;
  // The waits of open_session between its looks (consent, hello, first picture); a real sleep when empty.
  Sleeper sleep;
  // The bytes free for the user on a folder's volume (the file tools' disk check); statvfs when empty.
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> free_space;
};

// One "mcp: " line to the engine log's sink, or to stderr when there is none.
void mcp_log(const std::function<void(const std::string&)>& sink, const std::string& line);

// "policy.json" as the service reads it: defaults when missing, unreadable or damaged. `damage` is
// the reader's error text when a file was there but could not be read.
struct PolicyLoad {
  Policy policy;
  std::optional<std::string> damage;
};
PolicyLoad policy_load(const std::filesystem::path& agent_dir);

class AgentService {
public:
  explicit AgentService(ServiceConfig config);
  ~AgentService();
  AgentService(const AgentService&) = delete;
  AgentService& operator=(const AgentService&) = delete;

  const std::string& version() const { return config_.version; }
  const ServiceConfig& config() const { return config_; }
  Journal& journal() { return journal_; }
  // The session registry: every agent session, open request and lost pipe connection.
  SessionRegistry& registry() { return *registry_; }
  // Where the engine's view callbacks put the view events of agent sessions (never waits); the
  // service's "mcp-events" thread applies them in order.
  void view_event(std::string session, std::string word, std::string text);
  // The front end's answer to open request `request` (unknown requests are dropped).
  void open_result(uint64_t request, OpenResult result);
  std::filesystem::path policy_path() const { return config_.agent_dir / "policy.json"; }

  // --- access policy ---
  Policy policy() const;
  void save_policy();
  json::Value set_access(const std::string& computer, bool on);
  json::Value set_enabled(bool on);
  json::Value set_folders(std::vector<std::string> upload_roots, std::optional<std::string> download_dir);
  json::Value set_full_log(bool on);
  json::Value revoke_client(const std::string& name, const std::string& path);
  json::Value status_json() const;
  std::filesystem::path effective_download_dir(const Policy& p) const;
  TransferRoots transfer_roots(const CallerInfo& caller, const std::string& computer_name = {}) const;

  // --- computer catalogue ---
  void set_catalog(std::vector<CatalogEntry> computers);
  // Waits until a catalogue is there, at most `wait_us` on the clock seam.
  std::optional<std::vector<CatalogEntry>> wait_catalog(uint64_t wait_us);
  // How many calls wait for the catalogue now.
  size_t catalog_waiters() const;

  // --- approvals ---
  // Whether the caller is approved for good or for this connection.
  bool approved(const CallerInfo& caller) const;
  // Raises an approval request and waits for the answer, at most 25 s on the clock seam; none
  // when no answer came in time.
  std::optional<Answer> ask_approval(const CallerInfo& caller);
  // The user's answer to request `id` (a1, a2, ...), applied once: the request leaves the pending
  // list; false when there is no such request (unknown, or answered already).
  bool answer_approval(const std::string& id, Answer answer);
  std::vector<std::string> pending_approvals() const;

  // --- connections (the registry's lost-connection record, which the 2-minute rule reads) ---
  void connection_present(uint64_t id);
  // The connection ended now.
  void connection_departed(uint64_t id);
  std::optional<uint64_t> departure(uint64_t id) const;

  // Every 5 s: ends idle sessions and those whose bridge is gone.
  void sweep();

  // The transfer table of the file and clipboard tools.
  const std::shared_ptr<AgentTransfers>& transfers() const { return transfers_; }
  // upload_files and download_files (files.h).
  json::Value files_tool(const std::string& tool, const json::Value& args, const CallerInfo& caller,
                         const ProgressReporter* progress);

  // The open_session and close_session tools over the registry.
  json::Value open_session(const json::Value& args, const CallerInfo& caller, const CancelFlag& cancel,
                           const ProgressReporter* progress);
  json::Value close_session(const json::Value& args, const CallerInfo& caller);

private:
  struct Pending {
    std::string name, path;
    uint64_t connection = 0;
    // Where the waiting call reads the answer (under approvals_m_).
    std::shared_ptr<std::optional<Answer>> reply;
  };
  void notify_status();
  void log(const std::string& line) const;
  json::Value status_of(const Policy& p) const;
  json::Value change_policy(const std::function<void(Policy&)>& change);
  // Wakes waiters now and then so that waits on the clock seam see a test clock move.
  template <class Pred>
  bool wait_on_clock(std::unique_lock<std::mutex>& lock, uint64_t deadline_us, Pred done);

  ServiceConfig config_;
  Journal journal_;
  mutable std::mutex policy_m_;
  Policy policy_;
  std::optional<std::string> policy_damage_;  // set aside before the first save

  mutable std::mutex catalog_m_;
  std::condition_variable catalog_cv_;
  std::optional<std::vector<CatalogEntry>> catalog_;
  size_t catalog_waiters_ = 0;

  mutable std::mutex approvals_m_;
  std::condition_variable approvals_cv_;
  std::set<std::tuple<std::string, uint64_t, std::string>> once_;
  std::map<std::string, Pending> pending_;

  std::shared_ptr<AgentTransfers> transfers_;
  std::shared_ptr<SessionRegistry> registry_;
  std::shared_ptr<ViewEventQueue> view_events_;
  std::thread view_worker_;
  struct OpenWiring;
  std::unique_ptr<OpenWiring> open_;
};

// One tool call: the gates, then the tool.
json::Value tools_dispatch(AgentService& service, const CallerInfo& caller, const std::string& tool,
                           const json::Value& args, const CancelFlag& cancel, const ProgressReporter* progress);

// The refusal of a tool that this program does not serve yet.
json::Value tool_not_served();

// --- who connects ---

struct PeerInfo {
  std::string path;                   // image path of the bridge's parent
  std::optional<std::string> client;  // client key found in the parent or an ancestor
};

// One line of /proc/<pid>/stat: parent id and start time (clock ticks after boot).
struct ProcStat {
  pid_t ppid = 0;
  uint64_t start = 0;
};
std::optional<ProcStat> proc_stat(pid_t pid);
std::vector<std::string> proc_command_line(pid_t pid);
// The parent's id when it can be trusted: not 0, and started no later than the process.
std::optional<pid_t> proc_trusted_parent(pid_t pid);

// The check of a pipe client whose credentials the socket reported (uid none: unreadable).
std::optional<PeerInfo> pipe_identify_client(pid_t pid, std::optional<uid_t> uid);

// --- the pipe ---

inline constexpr int kMaxAncestors = 12;

// The text of the Hello line.
std::string hello_serialize(std::string_view version);

// One connection over an open stream; returns once its input has ended or its reading has passed to
// another task of the server (calls still running finish on their own; the stream closes after the
// last of them).
void server_connection(local::LocalStream stream, PeerInfo peer, std::shared_ptr<AgentService> service);
// Waits until every connection and call of the agent server has ended (for programs and tests
// that end only after their clients have gone).
void server_tasks_wait_idle();

class PipeServer;

// The desktop's agent state.
class McpState {
public:
  McpState() = default;
  ~McpState();
  McpState(const McpState&) = delete;
  McpState& operator=(const McpState&) = delete;

  std::shared_ptr<AgentService> service() const;
  // Fills the service slot once; later calls change nothing and answer false.
  bool set_service(std::shared_ptr<AgentService> s);
  bool channel_taken() const { return channel_taken_.load(); }
  bool server_running() const;
  // The pipe's path; empty: the bridge's default name.
  std::filesystem::path pipe_path;
  // Where the engine log's "web" lines go ("mcp: ..."); stderr when empty.
  std::function<void(const std::string&)> log_line;

private:
  friend void pipe_server_start(McpState&);
  friend void pipe_server_stop(McpState&);
  friend void mcp_setup(McpState&, const struct AppShell&);
  mutable std::mutex service_m_;
  std::shared_ptr<AgentService> service_;
  mutable std::mutex server_m_;
  std::shared_ptr<PipeServer> server_;
  std::atomic<bool> channel_taken_{false};
  std::thread background_;
  std::mutex bg_m_;
  std::condition_variable bg_cv_;
  bool bg_stop_ = false;
};

void pipe_server_start(McpState& state);
void pipe_server_stop(McpState& state);

// What the app shell tells mcp_setup.
struct AppShell {
  std::optional<std::filesystem::path> app_data;  // none: agents unsupported for this run
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> log_dir;
  std::string version;
  std::shared_ptr<AgentHost> host;
  std::shared_ptr<AgentUiEvents> ui;
  ToolEntries tools;
  std::filesystem::path marker;  // empty: the bridge's pipe_marker_path()
};

void mcp_setup(McpState& state, const AppShell& shell);
// Writes this process's id into the marker; failures are ignored.
void pipe_write_marker(const std::filesystem::path& marker);

}  // namespace quil::agent
