// The common end of every dictation cycle.
#pragma once

#include "platform/shell.h"

// Hides the overlay, then sends "transcription-done" (null) to the pages.
// Never on the main thread: the hide waits for the main thread, so the event
// reaches the pages after everything queued there before it (the paste of
// the same take and its "transcription" event).
void finish_cycle(const platform::AppHandle& app);
