// Where the process logger's lines go (stand-in client library, see logging.h).
//
// The process logger writes every enabled line, its registered secrets
// masked (log_secrets.h), to each of its spdlog sinks in turn; by default
// there is one, which writes to stderr. Tests and embedding programs may add
// sinks of their own. Each sink is given the logger's line
// formatter when added, so its lines look like the stderr lines:
//   "2024-05-01 12:00:00.123 INFO [thread 4711] [req_id=a orig_req_id=b] text"
// (the bracketed context only while the logging thread has one).
//
// Sinks run on the logging thread, one line at a time per sink; a sink that
// throws is reported like a failed write (see `raise_exceptions()`), and the
// other sinks still get the line.
//
// Thread-safety: all functions may be called from any thread at once, also
// while other threads log.
#pragma once

#include <spdlog/common.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <vector>

#include "brevanta/utils/logging.h"

namespace brevanta::logging {

// Adds `sink` after the existing sinks and sets its formatter.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
// Removes `sink`; does nothing when it is not a sink of the logger. Log calls
// that start after this returns do not write to it; a call already under way
// may still finish writing to it (the logger holds a reference meanwhile).
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
// The logger's sinks, in the order they are written (the stderr sink first,
// unless it was removed).
std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks();

// The level of a line as the logger's own `Level`, and back.
Level from_spdlog(spdlog::level::level_enum level) noexcept;
spdlog::level::level_enum to_spdlog(Level level) noexcept;
// A new copy of the logger's line formatter.
std::unique_ptr<spdlog::formatter> make_line_formatter();

}  // namespace brevanta::logging
