// Random identifiers.
//
// Thread-safe: each thread draws from its own generator.
#pragma once

#include <string>

namespace runtime {

// A random version-4 UUID as 32 lower-case hexadecimal digits (no dashes),
// drawn from the operating system's entropy (one system call each).
std::string uuid4_hex();

// The same form, drawn from a per-thread pseudo-random generator that the
// operating system's entropy seeds once per thread (and again in a forked
// child, which would otherwise repeat its parent's sequence). Cheap enough
// for one identifier per request. Not for secrets: the values of a thread
// follow from its seed, so they must never serve as a token or a key.
std::string fast_uuid4_hex();

}  // namespace runtime
