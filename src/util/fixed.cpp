#include "util/fixed.h"

#include <charconv>
#include <cmath>

namespace util {

// Not printf: the desktop toolkit sets the process locale, and a decimal
// comma must not reach the log.
std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[400];  // the largest double in full, with its decimals
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, written.ptr);
}

}  // namespace util
