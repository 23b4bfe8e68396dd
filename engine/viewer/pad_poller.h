#pragma once
// The view's part in the process's gamepad thread (pad_poller.cpp; the steps are pad_forward.h).
//
// view_end_session may run while its caller holds the endpoint lock, and the gamepad thread sends
// (which takes that lock) inside its cycle: so ending a session only marks the view for let-go and
// returns; view_stop waits for the thread to let the view go.
struct ViewerEngine;

namespace kvx::viewer {

class ViewPadClient;
struct ViewPadClientDeleter {
  void operator()(ViewPadClient* c) const;
};

// Starts the thread once per process; answers 1.
int view_pad_start();
// A step of view_start: the view takes the first free of 16 slots (none free: no gamepad).
void view_pad_register(ViewerEngine* v);
// Marks the view for let-go without waiting (view_end_session).
void view_pad_let_go(ViewerEngine* v);
// Marks the view and waits until the thread let it go (view_stop); 0 also when it was not registered.
int view_pad_unregister(ViewerEngine* v);
void view_pad_wake();
// Every control message from the host ("rumble-cap", "rumble", "input", ...). Takes the input lock.
void view_pad_control(ViewerEngine* v, const char* name, const char* value);
// Keyboard or mouse use in the picture.
void view_pad_local_input(ViewerEngine* v);

}  // namespace kvx::viewer
