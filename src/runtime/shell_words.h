// Splitting a text into words by POSIX shell rules, for settings that hold a
// command's extra arguments.
//
// Pure; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/errors.h"

namespace runtime {

// Splits `text` into words as a POSIX shell reads them, without comments,
// variables or globbing:
//   - space, tab, CR and LF separate words (runs count as one);
//   - outside quotes a backslash makes the next character literal;
//   - between single quotes everything is literal;
//   - between double quotes everything is literal except that a backslash
//     before '"' or '\' makes that character literal (and is dropped); before
//     any other character it stays;
//   - touching quoted and unquoted pieces form one word; '' or "" alone is an
//     empty word; '#' is an ordinary character.
// Throws InvalidArgumentError "No closing quotation" for a quotation left open
// and "No escaped character" for a trailing backslash.
std::vector<std::string> shell_split(std::string_view text);

}  // namespace runtime
