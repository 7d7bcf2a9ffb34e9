// Numbers with a fixed count of decimals for log lines: "0.50", "0.0000",
// and "NaN", "inf", "-inf" for the values that are not finite.
#pragma once

#include <string>

namespace util {

std::string fixed(double value, int decimals);

}  // namespace util
