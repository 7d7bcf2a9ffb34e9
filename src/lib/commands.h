// The native commands the pages call: one dispatcher that maps a command
// name and its argument object to a body, and answers with a JSON reply or a
// rejection text.
#pragma once

#include "platform/shell.h"

// The thirteen commands: get_status, list_models, select_model,
// download_model, get_language, select_language, list_input_devices,
// select_input_device, get_hotkeys, start_hotkey_capture,
// cancel_hotkey_capture, disable_hotkey_toggle and open_help_window.
//
// True when the name is one of them, byte for byte; the body then answers the
// call (download_model once the download has ended, the others before this
// returns). False for every other name, which the shell rejects as unknown.
// Runs on the main thread.
bool dispatch_command(platform::Invoke& call);

// The texts this module adds ("Unknown model" comes with the preload).
inline constexpr const char* UNKNOWN_SHORTCUT_KIND = "Unknown shortcut kind: ";
inline constexpr const char* FINISH_DICTATION_FIRST = "Finish the current dictation before changing a shortcut.";
inline constexpr const char* LISTENER_UNAVAILABLE = "Shortcut listener is unavailable.";
