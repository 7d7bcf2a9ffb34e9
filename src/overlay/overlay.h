// The overlay pill: the window `floating`, which shows the state of a
// dictation ("Recording…", "Transcribing…") above every other window.
#pragma once

#include <string_view>

#include "platform/shell.h"

namespace overlay {

// The window that shows the pill.
inline constexpr std::string_view WINDOW = "floating";

// Sends "overlay-state" {"kind", "label"} to the pages, then asks for the
// window to be shown and kept on top of the others. Any thread; never waits
// for the main thread. Without the window it logs and does nothing else.
void show(const platform::AppHandle& app, std::string_view kind, std::string_view label);

// Hides the window when it is visible. The visibility question is answered
// on the main thread, so a caller on another thread returns only after
// everything queued on the main thread before it has run.
void hide(const platform::AppHandle& app);

}  // namespace overlay
