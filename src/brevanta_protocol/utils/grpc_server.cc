#include "brevanta_protocol/utils/grpc_server.h"

#include <grpc/grpc.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "brevanta/utils/logging.h"
#include "runtime/settings.h"

namespace brevanta_protocol {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// The whole content of the file named by environment variable `variable`
// (whose value is `path`). The error names the variable and the path only.
std::string read_named_file(const char* variable, const std::string& path) {
  auto fail = [&](int error_number) -> TlsFileError {
    return TlsFileError(std::string("Cannot read the file named by ") + variable + " (" + runtime::quote_text(path) +
                            "): " + std::strerror(error_number),
                        error_number);
  };
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw fail(errno != 0 ? errno : ENOENT);
  std::string content;
  char chunk[8192];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    content.append(chunk, n);
    if (n < sizeof chunk) break;
  }
  if (std::ferror(file.get())) throw fail(errno != 0 ? errno : EIO);
  return content;
}

}  // namespace

GRPCServer::GRPCServer(const runtime::ThreadPoolExecutor& thread_pool, int max_msg_length, std::optional<int> max_qsize,
                       std::optional<grpc_compression_algorithm> compression) {
  options_ = {
      {GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, max_msg_length},
      {"grpc.http2.min_ping_interval_without_data_ms", 60000},
      {"grpc.keepalive_permit_without_calls", 1},
  };
  if (compression && *compression != GRPC_COMPRESS_NONE) {
    options_.emplace_back("grpc.default_compression_algorithm", static_cast<int>(*compression));
  }
  if (max_qsize) {
    const long long limit = static_cast<long long>(thread_pool.max_workers()) + *max_qsize;
    if (limit < 1) {
      throw runtime::InvalidArgumentError(
          fmt::format("The concurrency limit (max workers {} + max_qsize {} = {}) must be at least 1.",
                      thread_pool.max_workers(), *max_qsize, limit));
    }
    max_concurrent_rpcs_ = static_cast<int>(std::min<long long>(limit, kMaxConcurrencyLimit));
  }

  for (const auto& [key, value] : options_) builder_.AddChannelArgument(key, value);
  builder_.SetMaxReceiveMessageSize(max_msg_length);
  if (max_concurrent_rpcs_) {
    // The synchronous server keeps one thread polling for calls besides the
    // threads running handlers, and that thread counts against the quota: a
    // call that arrives when the poller cannot be replaced is refused. One
    // completion queue and one minimum poller make that exactly one thread,
    // so the quota is the limit plus one.
    builder_.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
    builder_.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
    grpc::ResourceQuota quota("GRPCServer");
    quota.SetMaxThreads(*max_concurrent_rpcs_ + 1);
    builder_.SetResourceQuota(quota);
  }
}

GRPCServer::~GRPCServer() {
  shutdown(runtime::Duration::zero());
  wait();
}

void GRPCServer::register_service(grpc::Service* service) { builder_.RegisterService(service); }

std::size_t GRPCServer::add_port_to_server(const std::string& addr, bool enable_tls) {
  const std::string cert_path = runtime::get_env(kTlsCertPathEnv).value_or("");
  const std::string key_path = runtime::get_env(kTlsKeyPathEnv).value_or("");
  auto& logger = brevanta::logging::logger();
  auto port = std::make_unique<int>(0);
  if (!enable_tls) {
    logger.info("Adding insecure port %s", addr);
    builder_.AddListeningPort(addr, grpc::InsecureServerCredentials(), port.get());
  } else {
    grpc::SslServerCredentialsOptions tls(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
    pair.private_key = read_named_file(kTlsKeyPathEnv, key_path);
    pair.cert_chain = read_named_file(kTlsCertPathEnv, cert_path);
    tls.pem_key_cert_pairs.push_back(std::move(pair));
    auto credentials = grpc::SslServerCredentials(tls);
    logger.info("Adding secure port %s", addr);
    builder_.AddListeningPort(addr, credentials, port.get());
  }
  bound_ports_.push_back(std::move(port));
  return bound_ports_.size() - 1;
}

void GRPCServer::start() {
  if (server_) throw runtime::RuntimeError("The server has already been started");
  server_ = builder_.BuildAndStart();
  if (!server_) throw runtime::RuntimeError("The gRPC server could not be started");
}

void GRPCServer::shutdown(std::optional<runtime::Duration> grace) {
  if (!server_) return;
  // A grace beyond a year counts as no limit (and cannot overflow the deadline).
  if (grace && *grace < std::chrono::hours(24 * 365)) {
    server_->Shutdown(std::chrono::system_clock::now() + *grace);
  } else {
    server_->Shutdown();
  }
}

void GRPCServer::wait() {
  if (server_) server_->Wait();
}

}  // namespace brevanta_protocol
