#pragma once
// The viewer's clipboard thread: one per process, serving every view in the view table. Texts copied
// on this computer go to each view's host that takes them; files and pictures copied here are
// announced to it as a clipboard offer (the text rides in it). Texts from a host go onto this
// computer's clipboard and are remembered per view, so that the same text is never sent back to that
// host; a host's clipboard offers become promises on it (clip_x11_bridge.h), pulled when pasted.
//
// Locks: the view-table lock is held only to read the table and the views' flags (and around putting a
// host's text on the clipboard, which calls no endpoint). Sends to the hosts happen after leaving it:
// an app may take the view-table lock (agent marks) from inside an endpoint callback. The send lock,
// taken before the view-table lock, keeps a view's endpoint alive while a send to it is under way;
// view_clip_forget waits for it.
#include <cstdint>

#include "korvex/engine.h"

struct ViewerEngine;

namespace kvx::viewer {

// Starts the thread once per process (waiting for its window); later calls return at once.
void view_clipboard_start();
// A text from this view's host for the local clipboard (the view's text callback).
void view_clip_post_text(ViewerEngine* v, const char* text);
// A clipboard offer from this view's host for the local clipboard (the view's offer callback). False
// when the clipboard thread does not run, so that the offer went nowhere.
bool view_clip_post_offer(ViewerEngine* v, const TransferOffer* offer);
// The view's session went: its promise is taken back on the clipboard thread.
void view_clip_post_revoke(ViewerEngine* v);
// The view has left the table: no send to it is under way after this returns; its kept text goes, and
// its promise can no longer pull (it is taken back on the clipboard thread).
void view_clip_forget(ViewerEngine* v);

}  // namespace kvx::viewer
