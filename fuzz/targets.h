// Fuzz targets: each takes one input and checks what must hold for every
// input, aborting (with a message on stderr) when it does not.
//
// The same functions back the libFuzzer programs (`BREVANTA_FUZZ`, built with
// clang by `scripts/fuzz`) and the corpus replay test, which runs every file
// under fuzz/corpus/<name>/ through the target of that name in the ordinary
// test builds. An input that ever broke something is kept in its target's
// corpus, so that the fault cannot come back unnoticed.
//
// Thread-safety: a target may be called from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brevanta_fuzz {

using TargetFn = int (*)(const std::uint8_t* data, std::size_t size);

// Setting texts: integers, seconds, booleans, the timing constants' variable
// and the quoted text form. Only the library's error types may be thrown.
int fuzz_settings(const std::uint8_t* data, std::size_t size);

// The video probe's JSON reader and the text forms of what it read. Only the
// library's error types may be thrown.
int fuzz_ffprobe_json(const std::uint8_t* data, std::size_t size);

// URL and argument masking with an oracle: the input is cut into the pieces
// of a command line and an error text around URLs whose user-info and query
// are secrets; no secret may survive in the masked forms.
int fuzz_redaction(const std::uint8_t* data, std::size_t size);

// The secret search behind every mask held against a plain one: the input is
// cut into secrets and a text (repeated, or holding an escaped secret, as its
// first byte asks); the bytes hidden are exactly those the plain search
// hides for short secrets, and at least those for long ones.
int fuzz_secret_search(const std::uint8_t* data, std::size_t size);

// The health server's request handling over a real loopback socket: every
// input gets either no answer or one header-only answer with a known status,
// and the server keeps serving.
int fuzz_health_server(const std::uint8_t* data, std::size_t size);

struct Target {
  const char* name;  // also the corpus directory's name
  TargetFn run;
};

inline constexpr Target kTargets[] = {
    {"settings", fuzz_settings},
    {"ffprobe_json", fuzz_ffprobe_json},
    {"redaction", fuzz_redaction},
    {"secret_search", fuzz_secret_search},
    {"health_server", fuzz_health_server},
};

// Aborts with `what` on stderr unless `holds`.
void check(bool holds, const char* what);

}  // namespace brevanta_fuzz
