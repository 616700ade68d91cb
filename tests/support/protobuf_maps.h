// Protobuf 3.21's map code crashes under ThreadSanitizer with this toolchain:
// any use of a map field (a `Struct`'s `fields`, even one the library parsed
// itself) faults inside the sanitizer. Tests that write or read concept
// metadata skip themselves in a ThreadSanitizer build; they run in the normal
// and the AddressSanitizer builds.
#pragma once

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define SKIP_IF_PROTOBUF_MAPS_UNSUPPORTED() \
  GTEST_SKIP() << "protobuf map fields crash under ThreadSanitizer with this toolchain"
#else
#define SKIP_IF_PROTOBUF_MAPS_UNSUPPORTED() static_cast<void>(0)
#endif
