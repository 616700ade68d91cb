// A gRPC server with presets for serving models.
//
// `GRPCServer` is offered to hosts that serve gRPC themselves; nothing in the
// library constructs one. It presets a larger receive limit, keep-alive
// settings that tolerate idle clients, an optional default compression and a
// bound on the calls in progress that follows the size of a thread pool, and
// adds `add_port_to_server`, which opens a plaintext port or a TLS port whose
// private key and certificate chain come from the PEM files named by the
// environment variables TLS_KEY_PATH and TLS_CERT_PATH.
//
// How the settings reach gRPC C++ (everything is set on one
// grpc::ServerBuilder, which `start()` builds):
//   - `options()`, in order, as channel arguments: the receive limit
//     ("grpc.max_receive_message_length", also set through
//     SetMaxReceiveMessageSize), "grpc.http2.min_ping_interval_without_data_ms"
//     60000, "grpc.keepalive_permit_without_calls" 1, and, when a compression
//     other than none is given, "grpc.default_compression_algorithm".
//   - The concurrency limit (`max_concurrent_rpcs()`: the pool's maximum
//     worker count plus `max_qsize`; none when `max_qsize` is none) sets the
//     thread quota of the server's resource quota
//     (grpc::ResourceQuota::SetMaxThreads), the closest equivalent C++ has.
//     The synchronous server runs each call on a thread of its own and keeps
//     one more polling for calls; that poller counts against the quota, so
//     the quota is the limit plus one (with one completion queue and one
//     minimum poller). The server then serves exactly the limit of calls at
//     once and refuses (RESOURCE_EXHAUSTED) a call beyond it. Without a limit
//     no quota is set.
//   - The thread pool only sizes the limit: gRPC C++ runs synchronous
//     handlers on threads of its own, not on a pool given to it.
//
// Port numbers: gRPC C++ binds ports when the server starts, so
// `add_port_to_server` returns the port's index, and `bound_port(index)`
// gives the port bound once `start()` has returned.
//
// Thread-safety: configure (`register_service`, `add_port_to_server`) and
// `start` from one thread; after `start`, `shutdown`, `wait` and `server()`
// may be called from any thread. The destructor shuts the server down at once
// (cancelling calls in progress) and waits for it.
#pragma once

#include <grpc/compression.h>
#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/errors.h"
#include "runtime/thread_pool_executor.h"

namespace brevanta_protocol {

// A key or certificate file named by TLS_KEY_PATH or TLS_CERT_PATH could not
// be read. The message names the variable and the path, never the content.
class TlsFileError : public runtime::Error {
 public:
  TlsFileError(const std::string& message, int error_number) : runtime::Error(message), error_number_(error_number) {}
  // The errno value of the failed open or read.
  int error_number() const noexcept { return error_number_; }
  const char* kind() const noexcept override { return "OSError"; }

 private:
  int error_number_;
};

class GRPCServer {
 public:
  // Channel arguments (key, value) in the order they are applied.
  using Options = std::vector<std::pair<std::string, int>>;

  static constexpr int kDefaultMaxMsgLength = 67108864;  // 64 MiB
  // The highest concurrency limit; the thread quota is one more.
  static constexpr int kMaxConcurrencyLimit = std::numeric_limits<int>::max() - 1;
  static constexpr const char* kTlsKeyPathEnv = "TLS_KEY_PATH";
  static constexpr const char* kTlsCertPathEnv = "TLS_CERT_PATH";

  // `thread_pool` sizes the concurrency limit (its maximum worker count);
  // it is not kept. `max_qsize`: calls allowed beyond that count; nullopt
  // means no limit (0 gives a limit equal to the worker count; a negative
  // value lowers it). Throws runtime::InvalidArgumentError when the limit is
  // below 1; a limit above kMaxConcurrencyLimit is cut to it. `compression`:
  // the server's default compression; nullopt or GRPC_COMPRESS_NONE add
  // nothing. The server is not started and has no ports.
  explicit GRPCServer(const runtime::ThreadPoolExecutor& thread_pool, int max_msg_length = kDefaultMaxMsgLength,
                      std::optional<int> max_qsize = 10,
                      std::optional<grpc_compression_algorithm> compression = std::nullopt);
  ~GRPCServer();

  GRPCServer(const GRPCServer&) = delete;
  GRPCServer& operator=(const GRPCServer&) = delete;

  // The channel arguments described in the header comment.
  const Options& options() const { return options_; }
  // Calls allowed in progress; nullopt: no limit.
  std::optional<int> max_concurrent_rpcs() const { return max_concurrent_rpcs_; }

  // Registers `service`, which must outlive the server. REQUIRES: before start.
  void register_service(grpc::Service* service);

  // Reads TLS_CERT_PATH and then TLS_KEY_PATH from the environment at this
  // call (unset reads as ""). Without TLS: logs "Adding insecure port <addr>"
  // at info level and adds a plaintext port at `addr` ("host:port"). With
  // TLS: reads the key file, then the certificate file, whole; builds server
  // credentials from that one pair (no root certificates, no client
  // certificate requested), logs "Adding secure port <addr>" and adds a TLS
  // port. Returns the port's index for `bound_port`.
  // Throws TlsFileError (naming the variable) when a file cannot be read,
  // before any log line and without adding a port. The key material is never
  // logged. REQUIRES: before start.
  std::size_t add_port_to_server(const std::string& addr, bool enable_tls = false);

  // How many ports have been added.
  std::size_t port_count() const { return bound_ports_.size(); }

  // Builds and starts the server. Throws runtime::RuntimeError when gRPC
  // cannot start it (for example no port could be bound). Call once.
  void start();

  // The port bound for the port with `index`, 0 when binding it failed.
  // REQUIRES: start() returned; index < port_count().
  int bound_port(std::size_t index) const { return *bound_ports_.at(index); }

  // The running server. REQUIRES: start() returned.
  grpc::Server* server() const { return server_.get(); }

  // Stops accepting calls and waits for calls in progress at most `grace`
  // (nullopt: without limit), then cancels the rest. Harmless before start.
  void shutdown(std::optional<runtime::Duration> grace = std::nullopt);
  // Blocks until the server has shut down. Harmless before start.
  void wait();

 private:
  Options options_;
  std::optional<int> max_concurrent_rpcs_;
  grpc::ServerBuilder builder_;
  std::vector<std::unique_ptr<int>> bound_ports_;  // filled in by BuildAndStart
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace brevanta_protocol
