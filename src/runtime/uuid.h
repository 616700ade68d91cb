// Random identifiers.
//
// Thread-safe: each thread draws from its own generator.
#pragma once

#include <string>

namespace runtime {

// A random version-4 UUID as 32 lower-case hexadecimal digits (no dashes).
std::string uuid4_hex();

}  // namespace runtime
