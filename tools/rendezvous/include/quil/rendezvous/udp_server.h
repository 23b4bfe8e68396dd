#pragma once
// The rendezvous server on a real UDP socket, served by a thread of its own: what tests and the
// quil-rendezvous program run.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <tl/expected.hpp>

#include "quil/rendezvous/server.h"

namespace quil::rendezvous {

class UdpServer {
public:
  // Binds `local` (port 0: the system chooses) and starts serving. A config without a relay
  // address gives the bound address (127.0.0.1 when bound to the any-address).
  static tl::expected<std::unique_ptr<UdpServer>, std::string> start(const Addr& local, ServerConfig cfg,
                                                                      quil::Clock* clock = nullptr);
  ~UdpServer();
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  // Where it listens, with the port it got.
  Addr address() const { return address_; }
  Server& server() { return *server_; }
  // Makes the thread look at the clock again (after a test moved its clock on).
  void poke() { wake_.wake(); }
  // Stops the thread and closes the socket; the destructor does it too.
  void stop();

private:
  UdpServer() = default;
  void run();

  std::unique_ptr<Server> server_;
  quil::Clock* clock_ = nullptr;
  quil::net::UdpSocket sock_;
  quil::net::WakePair wake_;
  Addr address_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace quil::rendezvous
