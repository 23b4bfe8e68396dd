#include "net_io.h"

namespace kvx {

std::unique_ptr<NetIo> udp_io_open(std::string* error) {
  *error = "no network layer";
  return nullptr;
}

}  // namespace kvx
