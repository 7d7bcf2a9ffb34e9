// What each shortcut action does: the dictation cycle's steps.
//
// Actions run one at a time, in the order `dispatch` received them, on a
// dispatch thread of their own: a stop never overtakes the start it ends,
// however short the press.
#pragma once

#include "hotkey/shortcut.h"
#include "platform/shell.h"

namespace hotkey {

// Logs the action ("hotkey: Start", ...; capture outcomes log themselves)
// and queues its step for the dispatch thread. Returns at once.
void dispatch(const platform::AppHandle& app, Action action);

// The step of one action, on the caller's thread: Start opens the
// microphone and shows the overlay; Stop takes the samples, rejects silence
// and hands the take to a transcription thread; Toggle does one or the
// other; Cancel drops the take; Captured applies a shortcut capture.
void hotkey_dispatch_thread(const platform::AppHandle& app, const Action& action);

}  // namespace hotkey

// Whether the recorder records; false when its lock is poisoned or there is
// no application state.
bool is_recording(const platform::AppHandle& app);
