#pragma once
// The desktop's one state object over the native engine, and the helpers every part of the engine
// façade shares: the engine's data folders, engine.log, the atomic store write and the clocks.
//
//   App app = app_from_places(version, emitter);
//   native_log_open(app);                                   // "Quilmar 1.0.59 on linux x86_64"
//   auto dir = native_data_dir(app, "host");                // <app data>/engine/host, created
//   if (auto w = facts_write_atomic(*dir / "pairs.json", text); !w) native_log_line("app", ...);
//
// The `Engine` is made once by the GUI set-up and lives until the process ends. Each field sits behind
// its own named lock. Lock order: "host lock" before "retired hosts" and before any lock of a
// `HostState`; "views" and "retired views" are never held together.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quil::desktop {

// Where front-end events go: the app shell forwards them to the windows, the harness prints them.
// Never called with a host state's main lock held.
class EventEmitter {
public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view name, std::string_view json) = 0;
};

class IncomingHooks;
class HostServices;

// What the engine needs of the app shell: its folders, its version and its event channel.
struct App {
  std::filesystem::path data_dir;  // the person's app data folder, named by the edition's app id
  std::filesystem::path log_dir;   // the app log folder
  std::string version;             // the package version the shell reports
  std::shared_ptr<EventEmitter> emitter;  // may be null: events are dropped
  std::shared_ptr<IncomingHooks> incoming;  // the request window, chime and focus (host.h); may be null
  std::shared_ptr<HostServices> services;   // account, credential store, app id (host.h); may be null
  // Every event of an open view (view id, kind, payload) and its end ("session-ended"), for the
  // agent side; called on the viewer's threads, so it must only queue. May be empty.
  std::function<void(std::string_view view, std::string_view kind, std::string_view payload)> view_events;
  void emit(std::string_view name, std::string_view json) const;
};

// The folders of this machine's places (each overridable through its environment variable).
App app_from_places(std::string version, std::shared_ptr<EventEmitter> emitter);

// A value behind a mutex with a name, used when a diagnostic must say which lock it was.
template <class T>
class Named {
public:
  explicit Named(const char* name, T value = T{}) : name_(name), value_(std::move(value)) {}
  const char* name() const { return name_; }
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(m_);
    return f(value_);
  }

private:
  const char* name_;
  std::mutex m_;
  T value_;
};

// A lock held across waits, granted in arrival order: starts and stops of remote help queue on it.
class AssistanceTurn {
public:
  void lock() { wait(reserve()); }
  // A place in the queue taken now, for a holder that waits for it later (a spawned stop queues
  // when it is asked for, not when its thread gets going). Every place must be waited for.
  uint64_t reserve() {
    std::lock_guard l(m_);
    return next_++;
  }
  void wait(uint64_t place) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return serving_ == place; });
  }
  // Wakes the next holder with the mutex held: once it runs, the turn may be destroyed.
  void unlock() {
    std::lock_guard l(m_);
    ++serving_;
    cv_.notify_all();
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};

struct HostState;
struct RunningHost;
// Records owned by the assistance, view and viewer-connection code; the `Engine` only holds them.
struct AssistanceRecord;
struct LocalPreparation;
struct ServicePreparation;
struct NativeView;
struct LiveAttempt;
struct ConnectAttempt;
struct AttemptRegistry;
struct ClosingView;
class ViewShell;
struct ViewMonitors;
class AssistanceTasks;

// One entry of the live attempts: keyed by the attempt record itself, which the entry never keeps alive.
struct LiveAttemptEntry {
  std::weak_ptr<ConnectAttempt> attempt;
  std::shared_ptr<LiveAttempt> live;
};

struct Engine {
  explicit Engine(App app);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  App app;
  // Named in the constructor: `RunningHost` is complete only where the constructor is defined, so that
  // this header can be read without the host state's.
  Named<std::unique_ptr<RunningHost>> host;  // null: no in-process host
  Named<std::vector<std::unique_ptr<RunningHost>>> retired_hosts;
  Named<std::shared_ptr<AssistanceRecord>> assistance_owner{"assistance owner"};
  Named<std::shared_ptr<LocalPreparation>> local_preparation{"local preparation"};
  Named<std::shared_ptr<ServicePreparation>> service_preparation{"service preparation"};
  Named<std::vector<std::shared_ptr<AssistanceRecord>>> assistance_archive{"assistance archive"};
  std::unique_ptr<AttemptRegistry> attempts;  // the connection attempts, for the life of the program
  Named<std::vector<LiveAttemptEntry>> live_attempts{"live attempts"};
  Named<std::map<std::string, std::shared_ptr<NativeView>, std::less<>>> views{"views"};
  Named<std::vector<std::shared_ptr<NativeView>>> retired_views{"retired views"};
  Named<std::vector<std::shared_ptr<ClosingView>>> closing_views{"closing views"};
  // The UI thread, the main window and the file manager; null: nothing can be posted to a UI thread.
  std::shared_ptr<ViewShell> view_shell;
  std::atomic<bool> assistance_stopping{false};
  std::atomic<bool> assistance_starting{false};
  std::atomic<bool> close_requested{false};  // the main window asked to close during an assistance
  AssistanceTurn assistance_turn;  // one start, stop, end or assistance answer at a time
  std::shared_ptr<ViewMonitors> monitors;  // the views' monitor threads: stopped and awaited by the destructor
  // Remote help's followers and spawned stops: stopped, joined and awaited by the destructor.
  std::shared_ptr<AssistanceTasks> assistance_tasks;
};

// <app data>/engine/<name> ("host" or "viewer"), created with its parents; or the error text.
tl::expected<std::filesystem::path, std::string> native_data_dir(const App& app, std::string_view name);
// The path as text for the native engine; an error naming the position of a NUL character.
tl::expected<std::string, std::string> native_path_cstring(const std::filesystem::path& path);

// Opens engine.log in the app log folder (a file over 2 MiB starts afresh) and writes the start
// line. Any failure leaves the log on standard error alone.
void native_log_open(const App& app);
// One line under a three-letter tag; NUL bytes of the text are dropped. A tag holding a NUL writes
// nothing.
void native_log_line(std::string_view tag, std::string_view text);

// Writes the bytes to the target through "<name>.json.tmp" beside it, flushed, renamed over the
// target, and the folder flushed. The folder must exist. Error: the operating system's text.
tl::expected<void, std::string> facts_write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Who ended a session, from the engine's text of its end: "remote" (the other side ended it), "lost"
// (the connection fell silent), "you" (this side ended it), or "" when the text does not say.
std::string session_end_reason(std::string_view text);

// The wall clock of the clock seam: "YYYY-MM-DDTHH:MM:SSZ", whole seconds, whole minutes (saturating
// at 2^32-1). A clock before 1970 reads as 1970.
std::string native_now_rfc3339();
uint64_t native_unix_now();
// A fresh random version-4 UUID in its text form (lower-case hexadecimal, 8-4-4-4-12).
std::string native_uuid_v4();
uint32_t native_unix_minutes_now();

// Hands the host's accept-requests flag and agent rule to the running native host, holding the host's
// gate; no native host: nothing. Called before a switch's command answers, so a request right after
// it meets the new rule (the password has a path of its own, which derives its verifier).
void native_switches_push(HostState& host);

}  // namespace quil::desktop
