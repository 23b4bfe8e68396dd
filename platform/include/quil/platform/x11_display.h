#pragma once
// Connections to X displays, for everything of ours that opens one (capture, injection, the input
// watch, the clipboard, the picture window).
//
// Opening: the authorisation cookie goes only to the X server the console check accepts (see
// console_session.h: x_server_of). Xlib tries the abstract socket "@/tmp/.X11-unix/X<n>" before the
// file socket, and any local user may bind that name when the real server does not hold it (a server
// started with "-nolisten local"). So, for a local display (":n", "unix:n"), before Xlib writes a
// byte: the file socket must lead to a genuine X server; the abstract name must be that same server's
// or nobody's, and while nobody's it is held here, unlistened, so that Xlib's attempt there is
// refused and it goes on to the file socket; the connection Xlib made must reach that server. A
// display on another host ("host:n") goes over TCP, which Xlib reaches without the abstract name.
//
// Losing: Xlib ends the process when a connection breaks, on whichever thread notices. Connections
// opened here are marked lost instead, and the thread that owns one ends its work and closes it with
// close(). On a lost display Xlib calls do nothing on the thread that found it broken, but block for
// ever on any other thread, and XNextEvent crashes: a display shared by threads is checked with
// lost() under the lock its users share. Displays opened elsewhere (the app shell's own) keep the
// handling they had.
//
//   std::string why;
//   Display* d = quil::xdisplay::open(":0", &why);      // null: `why` says why
//   while (!quil::xdisplay::lost(d)) { ... }
//   quil::xdisplay::close(d);
//
// Following: a null or empty name opens the process's display, $DISPLAY with Xlib's own reading of
// $XAUTHORITY, until follow() names another. The host worker follows the console so when the
// person's X server comes back under a new number; the new server's cookie is read from its own
// authority file and given to that connection alone.
#include <string>

typedef struct _XDisplay Display;

namespace quil::xdisplay {

// Opens `name` (null or empty: $DISPLAY); null, with `why` filled, when it cannot be opened or its
// server cannot be trusted with the cookie. A refusal is also given to the report function.
Display* open(const char* name, std::string* why = nullptr);

// The connection broke (the server ended or the socket failed).
bool lost(Display* d);

// Xlib may be called on the display from this thread: it is not lost, or this thread found it lost
// (where Xlib's calls only do their part on our side, freeing what they hold).
bool callable(Display* d);

// Closes a display opened by open(), lost or not, on any thread.
void close(Display* d);

// The display a null or empty name opens, and the authority file its cookie comes from ("": Xlib's
// own choice, $XAUTHORITY or ~/.Xauthority).
struct Target {
  std::string name;
  std::string xauthority;
};
Target target();

// From now on a null or empty name means `name`, with the cookie for it from `xauthority` (the X
// server's own -auth file; "" leaves it to Xlib). Programs started afterwards are given the same.
// An empty name goes back to the environment's display.
void follow(const std::string& name, const std::string& xauthority);

// Windows that vanish under the program. Any client may destroy any window, ours too. The program
// learns of it only when it handles the destruction's notice, and until then (a paint under way, the
// toolkit's own cleanup of what it drew the window with) it still makes requests on the window that
// fail with errors Xlib's handler, or a toolkit's, ends the process for. survive_destroy() names a
// window of display `d` (of any connection, a toolkit's too; the window must be selected for
// StructureNotify on `d`, as a toolkit's top-level windows are): from the moment its destruction is
// read on `d`, errors about a window, drawable or picture that is gone (core, RENDER and GLX) are
// dropped before any error handler sees them, for the requests made until destroy_handled() says
// the program has let go of the window. Every other error goes where it went before. The display's
// own thread calls both; they make requests on `d`, and only the first survive_destroy() of a
// display waits for the server.
void survive_destroy(Display* d, unsigned long window);
void destroy_handled(Display* d, unsigned long window);

// Where refusals and lost displays are told ("display :5 lost"); the engine points it at its log.
// Called on the thread that opened or noticed, possibly inside Xlib: it must not call Xlib.
void set_report(void (*report)(const char* text));

}  // namespace quil::xdisplay
