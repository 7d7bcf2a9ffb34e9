// Detached worker threads that cannot take the process down.
#pragma once

#include <functional>
#include <string_view>

#include "util/result.h"

namespace util {

// Starts `body` on a new detached thread. Whatever escapes the body is caught
// at the top of the thread and noted on standard error with `what` (the name
// of the work, e.g. "transcription"); the thread then ends, the process does
// not. An error text when the system cannot create the thread.
Result<void> spawn_detached(std::string_view what, std::function<void()> body);

}  // namespace util
