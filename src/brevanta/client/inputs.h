// Stand-in for the platform client library's input client `Inputs`.
//
// The platform ships its own client library; this is our minimal stand-in with
// the one operation the runner library relies on: storing annotations for the
// client's user and app (`upload_annotations`).
//
// Thread-safety: `upload_annotations` may be called from any thread, also
// concurrently. `set_logger` may be called at any time; a call already under
// way may still log to the previous logger, which must therefore outlive the
// client (the task's own adapter does).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "brevanta/api/resources.pb.h"
#include "brevanta/client/base.h"
#include "brevanta/utils/logging.h"

namespace brevanta {

class Inputs : public BaseClient {
 public:
  // `pat` authenticates every call; `base_url` is the API base URL. Empty
  // arguments fall back to the environment as in BaseClient. Throws as
  // BaseClient does.
  Inputs(std::string user_id, std::string app_id, std::string pat, std::string base_url);

  // The logger the client writes to; the process logger until replaced.
  // REQUIRES: `logger` outlives this client.
  void set_logger(logging::LoggerLike* logger) { logger_.store(logger); }
  logging::LoggerLike& logger() const { return *logger_.load(); }

  // Stores `annotations` with one PostAnnotations call under this client's
  // deadline. Returns the annotations (copies of the given ones, in order)
  // that the platform did not store: those whose per-annotation status is not
  // a success, and, unless the call as a whole succeeded, those the response
  // gives no status for. Empty when all were stored (and for an empty batch,
  // which makes no call). Throws runtime::RuntimeError when the call itself
  // fails (transport error, deadline, refused); the message never holds a
  // credential. `show_log` writes a debug line about the outcome.
  // Blocks until the platform answers or the deadline passes.
  std::vector<brevanta::api::Annotation> upload_annotations(const std::vector<brevanta::api::Annotation>& annotations,
                                                            bool show_log = true);

 private:
  std::atomic<logging::LoggerLike*> logger_{&logging::logger()};
};

}  // namespace brevanta
