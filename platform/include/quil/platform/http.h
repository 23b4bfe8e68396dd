#pragma once
// HTTPS client for the account code: libcurl (OpenSSL) driven on one thread per client, results handed
// to asio coroutines.
//
// A `HttpClient` is a cheap, shared handle. Its thread owns a curl multi handle, so connections and TLS
// sessions stay pooled across the requests of one client. `send` completes once the reply's status line
// and headers are in; the body is then read whole (`read_all`) or piece by piece (`read_some`). Dropping
// a `HttpReply`, or cancelling an awaiting coroutine, removes the transfer from the thread at once: no
// unread body keeps a connection busy and nothing of the request stays behind.
//
// What the client refuses on its own, whatever the caller asks: a header value holding CR, LF or NUL
// (curl would put it on the wire), plain http to anything but a loopback host, redirects (a token and
// its proof go to the address the caller named and nowhere else), and reply bodies over `max_body`.
// Each of those is a failed request, like any transport failure.
//
// Requests and replies carry tokens, so nothing of them is left in memory given back to the heap: the
// header values and the body handed in (by move) are wiped once sent or refused, the body read in is
// kept in a buffer wiped whenever it grows, and curl's own buffers (its header list, the request it
// writes, what it reads) are wiped before they are freed. What `read_all` and `read_some` hand out is
// the caller's to wipe.
//
//   auto client = HttpClient::create({.user_agent = "Quilmar/1.0"}).value();
//   Request req;
//   req.method = "GET";
//   req.url = "https://127.0.0.1:8443/v1/me";
//   auto reply = co_await client.send(std::move(req));
//   if (reply && reply->status() == 200) auto body = co_await reply->read_all();
//
// Build the request in a named variable, as above, and move it in. A request built inline inside the
// co_await expression is a temporary of that expression, which g++ 12 can destroy twice.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace quil::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientSettings {
  std::string user_agent;
  // From connecting until the whole body is read; none = unlimited.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Until the connection (TLS included) stands; none = the client's own default.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // From handing the request over (once the connection stands, so connecting does not count) until
  // the reply's status line and header fields are in; none = unlimited. For a client whose bodies may last for ever (an event stream) this is what keeps a
  // server that takes the request and never answers from holding it for good; once the head is in,
  // it no longer applies.
  std::optional<std::chrono::milliseconds> head_timeout;
  // Longest wait for further data once the transfer runs (a stalled body); none = unlimited.
  std::optional<std::chrono::seconds> stall_timeout;
  std::chrono::seconds keepalive_idle{15};
  std::chrono::seconds keepalive_interval{15};
  int keepalive_probes = 3;
  // Pooled connections idle this long are closed rather than reused.
  std::chrono::seconds max_idle{90};
  size_t max_body = size_t{32} << 20;
  // A CA file that replaces the system's trust store (tests and the demo); none = the system's.
  std::optional<std::string> ca_file;
};

struct Request {
  std::string method;  // upper case, sent as it stands
  std::string url;
  Headers headers;     // sent in this order, after the client's own user-agent and accept
  std::optional<std::string> body;
};

// Why a request produced no reply or its body was cut short. The text is for logs of this layer only;
// callers above map every failure to one kind.
struct Failure {
  std::string what;
};

struct Transfer;

class HttpReply {
public:
  explicit HttpReply(std::shared_ptr<Transfer> t);
  HttpReply(HttpReply&&) noexcept;
  HttpReply& operator=(HttpReply&&) noexcept;
  ~HttpReply();

  int status() const { return status_; }
  // Header fields of the final reply in arrival order, names as the server wrote them.
  const Headers& headers() const { return headers_; }
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive

  // The whole body, in one buffer.
  asio::awaitable<tl::expected<std::string, Failure>> read_all();
  // The next piece of the body; none at its end.
  asio::awaitable<tl::expected<std::optional<std::string>, Failure>> read_some();

private:
  std::shared_ptr<Transfer> t_;
  int status_ = 0;
  Headers headers_;
};

class HttpClient {
public:
  // Fails (with a text) when curl or its TLS set-up cannot be made.
  static tl::expected<HttpClient, std::string> create(ClientSettings settings);

  asio::awaitable<tl::expected<HttpReply, Failure>> send(Request request) const;
  const ClientSettings& settings() const;

  struct Engine;

private:
  explicit HttpClient(std::shared_ptr<Engine> e) : e_(std::move(e)) {}
  std::shared_ptr<Engine> e_;
};

// The parts of an absolute URL as this client reads it; none when it does not parse or has no host.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 host in brackets
  bool user = false, password = false, query = false, fragment = false;
};
std::optional<UrlParts> url_parts(const std::string& url);

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);
// The checks made before anything is sent; none when the request may go out.
std::optional<Failure> check_request(const Request& r);

}  // namespace quil::http
