#pragma once

#include <string>
#include <system_error>

namespace util {

// The system's own description of an error, with its number:
// "Permission denied (os error 13)".
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& code);

}  // namespace util
