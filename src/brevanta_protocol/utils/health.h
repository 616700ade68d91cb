// HTTP health probe: liveness, readiness and startup answers for a container
// orchestrator, read from three process-wide flags.
//
// The flags live on `HealthProbeRequestHandler` itself (class-wide), so every
// runner (a `BaseRunner` is a `HealthProbeRequestHandler`), every handler the
// server creates and the host see one value per flag. The runner sets and
// clears `is_alive`; nothing in the library ever sets `is_ready` or
// `is_startup`: the host does, when its model is ready and has started.
//
// Nothing in the library starts a server. The host calls `serve_health` (on its
// own thread) or `start_health_server_thread`. A server answers
//   GET /healthz/liveness   200 when is_alive,   else 500
//   GET /healthz/readiness  200 when is_ready,   else 500
//   GET /healthz/startup    200 when is_startup, else 500
// and 404 for any other target. The target is compared exactly as received:
// no query stripping, no case folding, no trailing-slash normalisation. Every
// answer closes the connection and has no body. Requests with another method
// are answered 501, malformed ones 400, by the server itself: they never reach
// the probes. So is a request that does not fit the read buffer (17 KiB for the
// headers, the body and any chunk lines together): it is answered 400 at once.
//
// One server serves its connections concurrently on its one serving thread,
// so an idle or slow client delays no other. Each connection has a read
// time-out (`HealthServerOptions::read_timeout`), after which it is closed
// unanswered. At most `HealthServerOptions::max_connections` are open at once:
// a connection accepted at that bound first closes the oldest open one.
//
// Thread-safety: the flags and `is_server_running()` may be read and written
// from any thread (atomic booleans; no ordering with other state is implied).
// `serve_health` blocks its caller; `start_health_server_thread` and
// `stop_health_server_threads` may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.h"

namespace brevanta_protocol {

namespace health {

// Whether the request log is written (at debug level, through the process
// logger). Computed once at load from the environment variable EXTRA_LOGS
// (see `parse_extra_logs`); read at every request, so tests may change it.
extern std::atomic<bool> EXTRA_LOGS;

// The rule for EXTRA_LOGS: true when the lower-cased value equals "true", "1"
// or "yes" exactly (no trimming); false for anything else and for nullptr
// (variable unset).
bool parse_extra_logs(const char* value);

}  // namespace health

// Answers the three probe paths of one request. The server creates one handler
// per accepted connection (see `HealthServerOptions::make_handler`); a derived
// handler may answer the probes differently or log differently.
//
// Thread-safety: the static flags are atomic; a handler instance is used by
// one serving thread only.
class HealthProbeRequestHandler {
 public:
  // Process-wide flags, false at load. Read and written through the class.
  static inline std::atomic<bool> is_ready{false};
  static inline std::atomic<bool> is_alive{false};
  static inline std::atomic<bool> is_startup{false};

  HealthProbeRequestHandler() = default;
  virtual ~HealthProbeRequestHandler() = default;
  HealthProbeRequestHandler(const HealthProbeRequestHandler&) = delete;
  HealthProbeRequestHandler& operator=(const HealthProbeRequestHandler&) = delete;

  // The request-log hook. The server calls it with a printf-style format and
  // its arguments for each answer it sends and each error it reports. When
  // `health::EXTRA_LOGS` is on, hands both to the process logger at debug
  // level; otherwise logs nothing. Never throws.
  virtual void log_message(std::string_view format, const std::vector<std::string>& args) noexcept;

  // Answers one GET request for `target` (exactly as received) and returns the
  // status code: 200 or 500 from the matching probe, 404 for any other target.
  // The server closes the connection after the answer.
  virtual int do_GET(std::string_view target);

  // The probes: the class flag at the moment of the call.
  virtual bool handle_liveness_probe();
  virtual bool handle_readiness_probe();
  virtual bool handle_startup_probe();
};

// Settings of one health server. The defaults are those of a production
// server; tests shorten the time-outs.
struct HealthServerOptions {
  // Longest wait for a complete request, and for the answer to be written.
  runtime::Duration read_timeout = std::chrono::seconds(5);
  // After an answer, the longest wait for the client to close its side (bytes
  // it still sends are read and dropped), so that a pipelined second request
  // does not turn the close into a reset that destroys the answer in flight.
  runtime::Duration linger_timeout = std::chrono::seconds(1);
  // Most connections open at once (at least 1). A connection accepted at the
  // bound closes the oldest open one, answered or not.
  int max_connections = 64;
  // Makes the handler for one connection; empty means the base handler.
  std::function<std::unique_ptr<HealthProbeRequestHandler>()> make_handler;
  // Called on the serving thread with the bound port once the server is
  // marked running and before the first request is accepted.
  std::function<void(int port)> on_serving;
};

// Runs a health server on the calling thread: binds an IPv4 TCP socket at
// (`address`, `port`) ("" listens on all interfaces; port 0 lets the system
// choose), logs "Health server running on %s:%d" at debug level (address
// shown as "localhost" when empty), marks the server as running, and serves
// connections concurrently on the calling thread until `stop` is requested (a
// default token never is: the server then serves until the process ends).
// Fails with runtime::RuntimeError, before logging or marking anything, when
// the address cannot be resolved or the socket cannot be bound, and with
// runtime::InvalidArgumentError for a port outside 0-65535 or
// `max_connections` below 1. Errors of single
// connections are reported through the handler's `log_message` and never end
// the server.
void serve_health(const std::string& address, int port, std::stop_token stop = {},
                  const HealthServerOptions& options = {});

// Starts one background thread that runs `serve_health(address, port)` and
// returns at once. A failure of that thread (a bind failure, say) is logged at
// error level and ends that thread only. Each call starts a new thread with a
// new server. The threads are kept in a process-wide list; they are stopped
// and joined by `stop_health_server_threads()` and at process exit.
void start_health_server_thread(int port = 8080, const std::string& address = "",
                                const HealthServerOptions& options = {});

// Stops every server thread that `start_health_server_thread` started and
// waits for each to end. Does not reset `is_server_running()`.
void stop_health_server_threads();

// Whether a health server has started serving in this process. Becomes true
// once the first `serve_health` call has bound its port and logged its line,
// and stays true for the rest of the process, even after that server ended.
bool is_server_running();

}  // namespace brevanta_protocol
