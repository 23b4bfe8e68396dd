#include "quil/platform/http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <malloc.h>
#include <openssl/ssl.h>

#include "quil/base/secure.h"

namespace quil::http {

namespace {

// Requests carry access tokens and refresh tokens, replies carry new ones: every buffer of this layer
// that held request or reply bytes is wiped before it goes back to the heap, curl's own included.
void wipe(std::string& s) { secure_zero(s.data(), s.size()); }

// Appends to a buffer that may hold secrets: when it must grow, the old storage is wiped before it is
// freed, rather than left behind by the string's own reallocation.
void append_wiping(std::string& s, const char* data, size_t n) {
  if (s.size() + n > s.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(s.size() + n, 2 * s.capacity()));
    bigger.append(s);
    wipe(s);
    s.swap(bigger);
  }
  s.append(data, n);
}

// curl's allocation functions: the header list, the request it writes out and the bytes it reads in
// all pass through them.
void wiping_free(void* p) {
  if (!p) return;
  secure_zero(p, malloc_usable_size(p));
  std::free(p);
}
void* wiping_realloc(void* p, size_t n) {
  if (!p) return std::malloc(n);
  if (n == 0) {
    wiping_free(p);
    return nullptr;
  }
  const size_t have = malloc_usable_size(p);
  if (n <= have) return p;
  void* q = std::malloc(n);
  if (!q) return nullptr;
  std::memcpy(q, p, have);
  wiping_free(p);
  return q;
}
char* wiping_strdup(const char* s) {
  const size_t n = std::strlen(s) + 1;
  auto* p = static_cast<char*>(std::malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}

// The plaintext of the TLS records read is wiped once handed over (OpenSSL decrypts in place).
CURLcode on_ssl_context(CURL*, void* ctx, void*) {
  SSL_CTX_set_options(static_cast<SSL_CTX*>(ctx), SSL_OP_CLEANSE_PLAINTEXT);
  return CURLE_OK;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

// One request's state, shared by the curl thread and the coroutine that owns the reply. Everything below
// `m` is guarded by it.
struct Transfer : std::enable_shared_from_this<Transfer> {
  std::weak_ptr<HttpClient::Engine> engine;
  CURL* easy = nullptr;           // touched only on the curl thread once added
  curl_slist* header_list = nullptr;
  std::string request_body;
  size_t max_body = 0;
  // How long the reply's head may take once the request goes out; until when (curl thread only): set
  // once the connection stands, none before that, once the head is in, or when unlimited.
  std::optional<std::chrono::milliseconds> head_timeout;
  std::optional<std::chrono::steady_clock::time_point> head_deadline;

  std::mutex m;
  bool head = false;              // status line and header fields of the final reply are in
  int status = 0;
  Headers headers;
  std::string unread;             // body bytes not yet handed out
  bool reserved = false;          // `unread` sized once from the announced length
  bool done = false;
  std::optional<std::string> error;
  std::function<void()> waiter;

  ~Transfer() {
    wipe(request_body);
    wipe(unread);
  }

  // Called with `m` held: hands the waiting coroutine its turn, if one waits.
  void wake_locked() {
    if (auto w = std::exchange(waiter, nullptr)) w();
  }
};

// A header list holds "Authorization: DPoP <token>".
void free_header_list(curl_slist*& list) {
  for (curl_slist* l = list; l; l = l->next) secure_zero(l->data, std::strlen(l->data));
  curl_slist_free_all(std::exchange(list, nullptr));
}

struct HttpClient::Engine {
  ClientSettings settings;
  CURLM* multi = nullptr;
  std::thread thread;
  std::mutex qm;
  std::vector<std::shared_ptr<Transfer>> to_add, to_remove;
  bool stop = false;
  std::map<CURL*, std::shared_ptr<Transfer>> active;  // curl thread only

  ~Engine() {
    {
      std::lock_guard lk(qm);
      stop = true;
    }
    if (multi) curl_multi_wakeup(multi);
    if (thread.joinable()) thread.join();
    for (auto& [easy, t] : active) finish(t, "client closed");
    for (auto& t : to_add) finish(t, "client closed");
    if (multi) curl_multi_cleanup(multi);
  }

  void post(std::shared_ptr<Transfer> t, bool add) {
    {
      std::lock_guard lk(qm);
      (add ? to_add : to_remove).push_back(std::move(t));
    }
    curl_multi_wakeup(multi);
  }

  // Takes the transfer off the thread and frees its curl handles.
  void finish(const std::shared_ptr<Transfer>& t, std::optional<std::string> error) {
    if (t->easy) {
      curl_multi_remove_handle(multi, t->easy);
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    free_header_list(t->header_list);
    wipe(t->request_body);  // curl reads it until the handle is cleaned up
    std::lock_guard lk(t->m);
    if (error && !t->error && !t->done) t->error = std::move(error);
    t->done = true;
    t->wake_locked();
  }

  void run() {
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> adds, removes;
      {
        std::lock_guard lk(qm);
        if (stop) return;
        adds.swap(to_add);
        removes.swap(to_remove);
      }
      for (auto& t : adds) {
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
          finish(t, "cannot start transfer");
          continue;
        }
        active.emplace(t->easy, t);
      }
      for (auto& t : removes) {
        if (!t->easy) continue;
        active.erase(t->easy);
        finish(t, "abandoned");
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active.find(msg->easy_handle);
        if (it == active.end()) continue;
        auto t = it->second;
        active.erase(it);
        std::optional<std::string> err;
        if (msg->data.result != CURLE_OK) err = curl_easy_strerror(msg->data.result);
        finish(t, std::move(err));
      }
      curl_multi_poll(multi, nullptr, 0, end_late_heads(), nullptr);
    }
  }

  // Ends the transfers whose reply head is late; gives how long the thread may sleep before the
  // next such deadline (at most 1 s).
  int end_late_heads() {
    const auto now = std::chrono::steady_clock::now();
    auto wait = std::chrono::milliseconds(1000);
    std::vector<std::shared_ptr<Transfer>> late;
    for (auto& [easy, t] : active) {
      if (!t->head_deadline) continue;
      bool head;
      {
        std::lock_guard lk(t->m);
        head = t->head;
      }
      if (head) {
        t->head_deadline.reset();
      } else if (now >= *t->head_deadline) {
        late.push_back(t);
      } else {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*t->head_deadline - now));
      }
    }
    for (auto& t : late) {
      active.erase(t->easy);
      finish(t, "no reply in time");
    }
    return static_cast<int>(wait.count());
  }
};

namespace {

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  std::lock_guard lk(t->m);
  if (t->head) return size * n;  // trailing fields are not part of the reply's head
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
  } else if (trim(line).empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t->status = static_cast<int>(code);
      t->head = true;
      t->wake_locked();
    } else {
      t->headers.clear();  // an interim reply; the final one follows
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::lock_guard lk(t->m);
  if (t->unread.size() + size * n > t->max_body) {
    t->error = "reply body too large";
    t->wake_locked();
    return 0;  // curl aborts the transfer
  }
  if (!t->reserved && t->easy) {
    t->reserved = true;
    // A body of announced length gets its buffer once, rather than growing by doubling.
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0 && static_cast<size_t>(length) <= t->max_body) t->unread.reserve(static_cast<size_t>(length));
  }
  append_wiping(t->unread, data, size * n);
  t->wake_locked();
  return size * n;
}

// The connection stands (TLS included) and the request is about to go out: the reply head's limit
// runs from here, so a slow connection set-up, which has its own limit, does not eat into it.
int on_request_ready(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->head_timeout) t->head_deadline = std::chrono::steady_clock::now() + *t->head_timeout;
  return CURL_PREREQFUNC_OK;
}

int on_socket(void* user, curl_socket_t fd, curlsocktype) {
  const auto* s = static_cast<const ClientSettings*>(user);
  int probes = s->keepalive_probes;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return CURL_SOCKOPT_OK;
}

bool bad_header_text(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Waits on the curl thread's progress until `ready` holds (checked under the transfer's lock).
// Cancelling the waiting coroutine abandons the whole transfer.
template <class Ready>
asio::awaitable<void> wait_until(const std::shared_ptr<Transfer>& t, Ready ready) {
  auto ex = co_await asio::this_coro::executor;
  Transfer* raw = t.get();
  // The initiation captures only trivially destructible values: g++ 12 can destroy a temporary of a
  // co_await expression twice, which for a captured shared_ptr would drop a reference it never took.
  const auto initiate = [raw, ready, exp = &ex](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    std::lock_guard lk(raw->m);
    auto fire = [h, e = *exp] { asio::post(e, [h]() mutable { (*h)(); }); };
    if (ready() || raw->done || raw->error) {
      fire();
      return;
    }
    raw->waiter = fire;
    if (slot.is_connected()) {
      // A weak reference: the slot may outlive this wait if the coroutine never awaits again.
      slot.assign([weak = raw->weak_from_this()](asio::cancellation_type) {
        auto live = weak.lock();
        if (!live) return;
        {
          std::lock_guard held(live->m);
          if (live->done) return;  // finished meanwhile; nothing to abandon
          if (!live->error) live->error = "cancelled";
          live->wake_locked();
        }
        if (auto e = live->engine.lock()) e->post(live, false);
      });
    }
  };
  bool waiting = true;
  while (waiting) {
    {
      std::lock_guard lk(raw->m);
      waiting = !(ready() || raw->done || raw->error);
    }
    if (waiting) co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
  }
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (iequal(host, "localhost") || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

std::optional<UrlParts> url_parts(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, std::string* into) {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, 0) != CURLUE_OK) return false;
    if (into) *into = text;
    curl_free(text);
    return true;
  };
  UrlParts p;
  if (!part(CURLUPART_SCHEME, &p.scheme) || !part(CURLUPART_HOST, &p.host) || p.host.empty()) return std::nullopt;
  p.user = part(CURLUPART_USER, nullptr);
  p.password = part(CURLUPART_PASSWORD, nullptr);
  p.query = part(CURLUPART_QUERY, nullptr);
  p.fragment = part(CURLUPART_FRAGMENT, nullptr);
  return p;
}

std::optional<Failure> check_request(const Request& r) {
  if (r.method.empty() || bad_header_text(r.method) || r.method.find(' ') != std::string::npos)
    return Failure{"bad method"};
  for (const auto& [name, value] : r.headers)
    if (bad_header_text(name) || bad_header_text(value) || name.find(':') != std::string::npos)
      return Failure{"header value refused"};
  CURLU* u = curl_url();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, curl_url_cleanup);
  if (curl_url_set(u, CURLUPART_URL, r.url.c_str(), 0) != CURLUE_OK) return Failure{"bad URL"};
  char* scheme = nullptr;
  char* host = nullptr;
  std::optional<Failure> verdict;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
      curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    verdict = Failure{"bad URL"};
  } else if (std::string_view(scheme) == "http") {
    if (!is_loopback_host(host)) verdict = Failure{"plain http only to a loopback host"};
  } else if (std::string_view(scheme) != "https") {
    verdict = Failure{"scheme refused"};
  }
  curl_free(scheme);
  curl_free(host);
  return verdict;
}

tl::expected<HttpClient, std::string> HttpClient::create(ClientSettings settings) {
  static const CURLcode global =
      curl_global_init_mem(CURL_GLOBAL_DEFAULT, std::malloc, wiping_free, wiping_realloc, wiping_strdup, std::calloc);
  if (global != CURLE_OK) return tl::unexpected(std::string("an HTTP client: ") + curl_easy_strerror(global));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !(info->features & CURL_VERSION_SSL)) return tl::unexpected(std::string("an HTTP client: no TLS"));
  auto e = std::make_shared<Engine>();
  e->settings = std::move(settings);
  e->multi = curl_multi_init();
  if (!e->multi) return tl::unexpected(std::string("an HTTP client"));
  e->thread = std::thread([raw = e.get()] { raw->run(); });
  return HttpClient(std::move(e));
}

const ClientSettings& HttpClient::settings() const { return e_->settings; }

namespace {

// The request as a curl handle, not yet handed to the client's thread.
tl::expected<std::shared_ptr<Transfer>, Failure> prepare(const std::shared_ptr<HttpClient::Engine>& e, Request r) {
  // Header values and a body not moved into the transfer are wiped however this ends.
  struct WipeAtEnd {
    Request& r;
    ~WipeAtEnd() {
      for (auto& h : r.headers) wipe(h.second);
      if (r.body) wipe(*r.body);
    }
  } wipe_at_end{r};
  if (auto bad = check_request(r)) return tl::unexpected(*bad);
  const ClientSettings& s = e->settings;
  auto t = std::make_shared<Transfer>();
  t->engine = e;
  t->max_body = s.max_body;
  t->head_timeout = s.head_timeout;
  CURL* c = curl_easy_init();
  if (!c) return tl::unexpected(Failure{"cannot make a request"});
  t->easy = c;
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, s.user_agent.c_str());
  if (s.total_timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.total_timeout->count()));
  if (s.connect_timeout)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout->count()));
  if (s.stall_timeout) {
    // Under one byte a second for the whole span counts as stalled.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.stall_timeout->count()));
  }
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keepalive_idle.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keepalive_interval.count()));
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, on_socket);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, const_cast<ClientSettings*>(&s));
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(s.max_idle.count()));
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  if (s.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_request_ready);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, t.get());

  t->header_list = curl_slist_append(t->header_list, "accept: */*");
  t->header_list = curl_slist_append(t->header_list, "Expect:");  // no 100-continue round trip
  for (auto& [name, value] : r.headers) {
    std::string line;
    line.reserve(name.size() + value.size() + 2);  // one buffer, wiped below
    line.append(name).append(value.empty() ? ";" : ": ").append(value);  // ";": curl's form for an empty value
    t->header_list = curl_slist_append(t->header_list, line.c_str());
    wipe(line);
  }
  bool has_type = std::any_of(r.headers.begin(), r.headers.end(), [](const auto& h) { return iequal(h.first, "content-type"); });
  if (!has_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");  // no form type of curl's own
  if (r.method == "GET" && !r.body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (r.body) {
    t->request_body = std::move(*r.body);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, t->request_body.data());
  } else if (r.method == "POST" || r.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->header_list);
  curl_easy_setopt(c, CURLOPT_PRIVATE, t.get());
  return t;
}

}  // namespace

asio::awaitable<tl::expected<HttpReply, Failure>> HttpClient::send(Request r) const {
  // One co_return, reached on every path: g++ 12 can destroy a frame's locals twice when a coroutine
  // leaves through one of several co_return statements.
  auto prepared = prepare(e_, std::move(r));
  tl::expected<HttpReply, Failure> out = tl::unexpected(Failure{"no reply"});
  if (!prepared) {
    out = tl::unexpected(prepared.error());
  } else {
    std::shared_ptr<Transfer> t = *prepared;
    HttpReply reply(t);  // from here on, leaving this frame abandons the transfer
    e_->post(t, true);
    co_await wait_until(t, [&] { return t->head; });
    bool failed;
    {
      std::lock_guard lk(t->m);
      failed = !t->head || (t->error && !t->done);
      if (failed) out = tl::unexpected(Failure{t->error.value_or("no reply")});
    }
    if (!failed) out = std::move(reply);
  }
  co_return out;
}

HttpReply::HttpReply(std::shared_ptr<Transfer> t) : t_(std::move(t)) {
  std::lock_guard lk(t_->m);
  status_ = t_->status;
  headers_ = t_->headers;
}

HttpReply::HttpReply(HttpReply&& o) noexcept : t_(std::move(o.t_)) {
  if (t_) {
    std::lock_guard lk(t_->m);
    status_ = t_->status;
    headers_ = t_->headers;
  }
}

HttpReply& HttpReply::operator=(HttpReply&& o) noexcept {
  if (this != &o) {
    HttpReply gone(std::move(*this));
    t_ = std::move(o.t_);
    status_ = o.status_;
    headers_ = std::move(o.headers_);
  }
  return *this;
}

HttpReply::~HttpReply() {
  if (!t_) return;
  bool finished;
  {
    std::lock_guard lk(t_->m);
    finished = t_->done;
  }
  if (!finished)
    if (auto e = t_->engine.lock()) e->post(t_, false);
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers_)
    if (iequal(n, name)) return v;
  return std::nullopt;
}

asio::awaitable<tl::expected<std::string, Failure>> HttpReply::read_all() {
  auto t = t_;
  co_await wait_until(t, [&] { return t->done; });
  tl::expected<std::string, Failure> out;
  {
    std::lock_guard lk(t->m);
    if (t->error || !t->done) out = tl::unexpected(Failure{t->error.value_or("cancelled")});
    else out = std::move(t->unread);
  }
  co_return out;
}

asio::awaitable<tl::expected<std::optional<std::string>, Failure>> HttpReply::read_some() {
  auto t = t_;
  co_await wait_until(t, [&] { return !t->unread.empty(); });
  tl::expected<std::optional<std::string>, Failure> out;
  {
    std::lock_guard lk(t->m);
    if (!t->unread.empty()) out = std::optional<std::string>(std::exchange(t->unread, {}));
    else if (t->error) out = tl::unexpected(Failure{*t->error});
  }
  co_return out;
}

}  // namespace quil::http
