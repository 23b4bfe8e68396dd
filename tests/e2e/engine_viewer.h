#pragma once
// An engine viewer as the end-to-end tests start it: it finds hosts through the test's rendezvous
// program on loopback, keeps its files in `data_dir` (which the caller makes) and tells `user` what it
// hears through the callbacks given; a callback left out ignores what it would be told.
//
//   ViewerEngine* v = quil_e2e::start_engine_viewer(rv.port(), dir, "odile-laptop", &heard,
//                                                   {.on_status = Heard::on_status});
#include <cstdint>
#include <string>

#include "korvex/viewer.h"

namespace quil_e2e {

struct ViewerCallbacks {
  void (*on_status)(void* user, int32_t kind, const char* text) = [](void*, int32_t, const char*) {};
  void (*on_session)(void* user, int32_t up) = [](void*, int32_t) {};
  void (*on_event)(void* user, const char* kind, const char* payload) = [](void*, const char*, const char*) {};
};

// The view, or null when it could not start.
inline ViewerEngine* start_engine_viewer(uint16_t rv_port, const std::string& data_dir, const char* own_name,
                                         void* user, const ViewerCallbacks& calls) {
  ViewerConfig vc{};
  vc.rv_host = "127.0.0.1";
  vc.rv_port = rv_port;
  vc.data_dir = data_dir.c_str();
  vc.own_name = own_name;
  vc.user = user;
  vc.on_status = calls.on_status;
  vc.on_session = calls.on_session;
  vc.on_event = calls.on_event;
  return view_start(&vc);
}

}  // namespace quil_e2e
