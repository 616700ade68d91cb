// Text forms of values as the host writes them.
//
// Log lines, warnings and record texts of the library show durations, decimal
// numbers and command lines exactly as the host language prints them, so that
// lines read the same whatever process wrote them. These functions are pure and
// safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.h"

namespace runtime {

// A duration as the host's time-delta text: "H:MM:SS", then ".ffffff" only when
// the microsecond part is not zero; one day or more starts with "N day, " or
// "N days, ". A negative duration is a negative number of days plus a positive
// remainder: -1 s reads "-1 day, 23:59:59"; 12.48 s reads "0:00:12.480000".
std::string format_timedelta(Duration d);

// A floating number in its shortest text that reads back to the same value,
// whole values with ".0": 0.0, -1.0, 12.5, 640.0, 1e+16, 1e-05, inf, nan.
// Fixed notation is used for decimal exponents from -4 to 15, scientific
// notation otherwise.
std::string float_repr(double value);

// One argument in POSIX shell quoting: '' for the empty text; unchanged when
// made only of ASCII letters, digits and @ % + = : , . / - _; otherwise in
// single quotes, an inner single quote written as '"'"'.
std::string shell_quote(std::string_view arg);

// The arguments shell-quoted and joined by single blanks.
std::string shell_join(const std::vector<std::string>& args);

}  // namespace runtime
