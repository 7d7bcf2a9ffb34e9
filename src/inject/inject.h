// Pasting a text into the focused application: the text goes onto the
// clipboard, then the paste chord (Control+V) and, 80 ms after the target
// has fetched the text, Return are typed. Runs on the main thread as one
// asynchronous task: it holds the main queue for its waits while the event
// loop keeps running underneath, because the target asks us for the
// clipboard's contents only after the chord arrives.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/shell.h"
#include "util/result.h"

namespace inject {

inline constexpr std::chrono::milliseconds kAfterClipboard{120};
inline constexpr std::chrono::milliseconds kBeforeReturn{80};
// The wait before Return begins once the target has fetched the clipboard's
// text, or this long after the chord when it never asks.
inline constexpr std::chrono::milliseconds kFetchBound{1000};
// Logged when that bound runs out.
inline constexpr std::string_view kNoFetchLog = "paste: the target did not ask for the text within 1000 ms";
static_assert(kFetchBound == std::chrono::milliseconds{1000}, "kNoFetchLog names the bound");

// Another application that took the clipboard over (a clipboard manager
// keeping it) is asked for its text before the chord; one that does not
// answer within this bound is taken not to hold it.
inline constexpr std::chrono::milliseconds kHolderAnswerBound{1000};
// The text goes onto the clipboard at most this often in one paste: again
// each time another application took the clipboard over without it.
inline constexpr int kMostWrites = 3;

inline constexpr std::string_view kNoClipboardText =
    "The selected clipboard is not supported with the current system configuration.";
inline constexpr std::string_view kClipboardErrorText = "Unknown error while interacting with the clipboard: {}";
inline constexpr std::string_view kWriteRefusedDetail = "NSPasteboard#writeObjects: returned false";
// The write's last try was taken over too, by an application that does not
// give out the text.
inline constexpr std::string_view kNotHandedOutDetail =
    "another application took the clipboard over and does not give out the text";
inline constexpr std::string_view kAccessibilityText =
    "Accessibility permission is missing, so the text cannot be typed into the focused app. Open System "
    "Settings > Privacy & Security > Accessibility, remove Quorraveline with the minus button, add "
    "/Applications/Quorraveline.app again, and relaunch. The text is on your clipboard in the meantime \xE2\x80\x94 "
    "press Cmd+V.";

using Finished = std::function<void(util::Result<void>)>;

// Puts `text` on the clipboard, waits 120 ms, checks that keys may be posted,
// types the paste chord, waits until the target has fetched the text (at
// most kFetchBound, then logs kNoFetchLog), waits 80 ms more and types
// Return. When another application takes the clipboard over from the text,
// the target asks it, not us: before the chord that application must be
// holding the text (else the text is written again, at most kMostWrites
// times in all), and Return follows the chord after the 80 ms alone. Main
// thread only; it
// returns at once and calls `finished` on the main thread with the outcome
// (an error text for the user) once it is over. The clipboard, accessibility
// and key-input services come from the application's managed state; a
// missing one counts as unavailable.
void paste_text(const platform::AppHandle& app, std::string text, Finished finished);

// Ends the pastes of `app` in flight at once: the keys they hold are let go
// and the keyboard mapping they changed is put back (their synthesiser is
// discarded); they type nothing more, log nothing and send no event. The
// application's end calls it, so that no paste outlives the process. Main
// thread.
void end_pastes(const platform::AppHandle& app);

// The main-thread task of one paste: runs `paste_text`, logs "paste: ok" or
// "paste: ERROR <e>" (then sends "error" with "Paste error: <e>"), always
// sends "transcription" with the text, then calls `done`.
void paste_task(platform::AppHandle app, std::string text, platform::Done done);

// Posts `paste_task` to the main thread; an error when the loop has ended.
util::Result<void> post_paste_task(const platform::AppHandle& app, std::string text);

}  // namespace inject
