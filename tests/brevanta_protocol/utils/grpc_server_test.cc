#include "brevanta_protocol/utils/grpc_server.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brevanta/api/service.grpc.pb.h"
#include "runtime/errors.h"
#include "runtime/thread_pool_executor.h"
#include "support/log_capture.h"

namespace brevanta_protocol {
namespace {

namespace fs = std::filesystem;
using brevanta::logging::Level;
using brevanta::logging::testing::LogCapture;

// Answers every annotation upload with SUCCESS.
class AnsweringService final : public brevanta::api::Platform::Service {
  grpc::Status PostAnnotations(grpc::ServerContext*, const brevanta::api::PostAnnotationsRequest*,
                               brevanta::api::MultiAnnotationResponse* response) override {
    response->mutable_status()->set_code(brevanta::api::SUCCESS);
    return grpc::Status::OK;
  }
};

// Holds every upload call until `release()`, counting the calls inside.
class HoldingService final : public brevanta::api::Platform::Service {
 public:
  grpc::Status PostAnnotations(grpc::ServerContext*, const brevanta::api::PostAnnotationsRequest*,
                               brevanta::api::MultiAnnotationResponse* response) override {
    std::unique_lock lock(mu_);
    ++inside_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
    response->mutable_status()->set_code(brevanta::api::SUCCESS);
    return grpc::Status::OK;
  }
  // Whether `n` calls are inside the handler at once, waiting at most 30 s.
  bool wait_inside(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return inside_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int inside_ = 0;        // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

// Makes one upload call over `channel` and returns its outcome.
grpc::Status call(const std::shared_ptr<grpc::Channel>& channel, brevanta::api::MultiAnnotationResponse* response) {
  auto stub = brevanta::api::Platform::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return stub->PostAnnotations(&context, brevanta::api::PostAnnotationsRequest(), response);
}

// Sets or unsets the TLS variables for one test and restores "unset" after.
class TlsEnv {
 public:
  ~TlsEnv() {
    unsetenv(GRPCServer::kTlsKeyPathEnv);
    unsetenv(GRPCServer::kTlsCertPathEnv);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
};

class GRPCServerTest : public ::testing::Test {
 protected:
  runtime::ThreadPoolExecutor pool_{10, "grpc-server-test"};
};

TEST_F(GRPCServerTest, TheConcurrencyLimitFollowsThePoolAndTheQueueSize) {
  struct Case {
    const char* name;
    std::optional<int> max_qsize;
    std::optional<int> limit;
  };
  for (const Case& c : std::vector<Case>{
           {"default", 10, 20},
           {"zero", 0, 10},
           {"down to one", -9, 1},
           {"cut at the highest", std::numeric_limits<int>::max(), GRPCServer::kMaxConcurrencyLimit},
           {"none", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    GRPCServer server(pool_, GRPCServer::kDefaultMaxMsgLength, c.max_qsize);
    EXPECT_EQ(server.max_concurrent_rpcs(), c.limit);
  }
}

TEST_F(GRPCServerTest, ALimitBelowOneIsRefused) {
  for (int max_qsize : {-10, -11, -1000}) {
    SCOPED_TRACE(max_qsize);
    try {
      GRPCServer server(pool_, GRPCServer::kDefaultMaxMsgLength, max_qsize);
      ADD_FAILURE() << "no error";
    } catch (const runtime::InvalidArgumentError& e) {
      EXPECT_NE(std::string(e.what()).find("at least 1"), std::string::npos) << e.what();
    }
  }
}

// Exactly the limit of calls is served at once; one more is refused while
// they run.
TEST_F(GRPCServerTest, ServesExactlyTheLimitOfCallsAtOnce) {
  struct Case {
    const char* name;
    int workers;
    int max_qsize;
  };
  for (const Case& c : std::vector<Case>{{"one worker, no queue", 1, 0}, {"queue takes two off", 3, -2}, {"three", 1, 2}, {"twenty", 10, 10}}) {
    SCOPED_TRACE(c.name);
    runtime::ThreadPoolExecutor pool(c.workers, "grpc-limit-test");
    HoldingService service;
    GRPCServer server(pool, GRPCServer::kDefaultMaxMsgLength, c.max_qsize);
    const int limit = *server.max_concurrent_rpcs();
    server.register_service(&service);
    const std::size_t index = server.add_port_to_server("127.0.0.1:0");
    server.start();
    const auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server.bound_port(index)),
                                             grpc::InsecureChannelCredentials());
    std::vector<grpc::Status> held(static_cast<std::size_t>(limit));
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < limit; ++i) {
        callers.emplace_back([&, i] {
          brevanta::api::MultiAnnotationResponse response;
          held[static_cast<std::size_t>(i)] = call(channel, &response);
        });
      }
      const bool all_inside = service.wait_inside(limit);
      EXPECT_TRUE(all_inside) << "not every call within the limit was served";
      if (all_inside) {
        brevanta::api::MultiAnnotationResponse response;
        EXPECT_EQ(call(channel, &response).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      }
      service.release();
    }
    for (const grpc::Status& status : held) EXPECT_TRUE(status.ok()) << status.error_message();
  }
}

TEST_F(GRPCServerTest, OptionsCarryTheCompressionOnlyWhenOneIsGiven) {
  const GRPCServer::Options fixed = {
      {"grpc.max_receive_message_length", 67108864},
      {"grpc.http2.min_ping_interval_without_data_ms", 60000},
      {"grpc.keepalive_permit_without_calls", 1},
  };
  EXPECT_EQ(GRPCServer(pool_).options(), fixed);
  EXPECT_EQ(GRPCServer(pool_, 1024, 10, GRPC_COMPRESS_NONE).options()[0].second, 1024);
  EXPECT_EQ(GRPCServer(pool_, GRPCServer::kDefaultMaxMsgLength, 10, GRPC_COMPRESS_NONE).options(), fixed);
  GRPCServer::Options with_gzip = fixed;
  with_gzip.emplace_back("grpc.default_compression_algorithm", static_cast<int>(GRPC_COMPRESS_GZIP));
  EXPECT_EQ(GRPCServer(pool_, GRPCServer::kDefaultMaxMsgLength, 10, GRPC_COMPRESS_GZIP).options(), with_gzip);
}

TEST_F(GRPCServerTest, APlaintextPortAnswersARealCall) {
  TlsEnv env;
  TlsEnv::set(GRPCServer::kTlsKeyPathEnv, "/nonexistent/key.pem");  // not read without TLS
  LogCapture capture;
  AnsweringService service;
  GRPCServer server(pool_, GRPCServer::kDefaultMaxMsgLength, 10, GRPC_COMPRESS_GZIP);
  server.register_service(&service);
  const std::size_t index = server.add_port_to_server("127.0.0.1:0");
  server.start();
  ASSERT_GT(server.bound_port(index), 0);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Adding insecure port 127.0.0.1:0"});
  EXPECT_EQ(capture.lines()[0].level, Level::info);

  brevanta::api::MultiAnnotationResponse response;
  const auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server.bound_port(index)),
                                           grpc::InsecureChannelCredentials());
  const grpc::Status status = call(channel, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.status().code(), brevanta::api::SUCCESS);
}

class GRPCServerTlsTest : public GRPCServerTest {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "grpc_server_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    key_ = (dir_ / "key.pem").string();
    cert_ = (dir_ / "cert.pem").string();
    // A throw-away self-signed certificate for localhost.
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                                "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout '" +
                                key_ + "' -out '" + cert_ + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a key and certificate";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string key_;
  std::string cert_;
};

TEST_F(GRPCServerTlsTest, AMissingFileFailsNamingItsVariableWithoutLogOrPort) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::string> cert;
    const char* variable;
  };
  const std::string missing = (dir_ / "missing.pem").string();
  const std::vector<Case> cases = {
      {"key unset", std::nullopt, cert_, "TLS_KEY_PATH"},
      {"key missing", missing, cert_, "TLS_KEY_PATH"},
      {"key checked before certificate", std::nullopt, std::nullopt, "TLS_KEY_PATH"},
      {"certificate unset", key_, std::nullopt, "TLS_CERT_PATH"},
  };
  TlsEnv env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsEnv::set(GRPCServer::kTlsKeyPathEnv, c.key);
    TlsEnv::set(GRPCServer::kTlsCertPathEnv, c.cert);
    LogCapture capture;
    GRPCServer server(pool_);
    try {
      server.add_port_to_server("127.0.0.1:0", /*enable_tls=*/true);
      ADD_FAILURE() << "no error";
    } catch (const TlsFileError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("named by ") + c.variable), std::string::npos) << e.what();
      EXPECT_EQ(e.error_number(), ENOENT);
      EXPECT_STREQ(e.kind(), "OSError");
    }
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(server.port_count(), 0u);
  }
}

TEST_F(GRPCServerTlsTest, ATlsPortServesAClientThatTrustsItsCertificate) {
  TlsEnv env;
  AnsweringService service;
  GRPCServer server(pool_);
  server.register_service(&service);
  // The environment is read at each call: the first sees no key, the second the files.
  TlsEnv::set(GRPCServer::kTlsKeyPathEnv, std::nullopt);
  EXPECT_THROW(server.add_port_to_server("127.0.0.1:0", true), TlsFileError);
  TlsEnv::set(GRPCServer::kTlsKeyPathEnv, key_);
  TlsEnv::set(GRPCServer::kTlsCertPathEnv, cert_);
  LogCapture capture;
  const std::size_t index = server.add_port_to_server("127.0.0.1:0", true);
  server.start();
  ASSERT_GT(server.bound_port(index), 0);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Adding secure port 127.0.0.1:0"});

  std::string pem;
  {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(cert_.c_str(), "rb"), &std::fclose);
    ASSERT_NE(file, nullptr);
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) pem.append(chunk, n);
  }
  grpc::SslCredentialsOptions trust;
  trust.pem_root_certs = pem;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  const std::string target = "127.0.0.1:" + std::to_string(server.bound_port(index));
  brevanta::api::MultiAnnotationResponse response;
  const grpc::Status status = call(grpc::CreateCustomChannel(target, grpc::SslCredentials(trust), args), &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.status().code(), brevanta::api::SUCCESS);

  // A plaintext client cannot talk to the TLS port.
  const grpc::Status plain = call(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()), &response);
  EXPECT_FALSE(plain.ok());
}

}  // namespace
}  // namespace brevanta_protocol
