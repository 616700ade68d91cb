#include "brevanta_protocol/utils/health.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/errors.h"
#include "support/log_capture.h"

namespace brevanta_protocol {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using brevanta::logging::testing::LogCapture;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

// A client connection to the server under test, with a generous receive
// time-out so that a server fault fails the test instead of hanging it.
class Client {
 public:
  explicit Client(int port, std::chrono::seconds receive_timeout = 30s) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)));
    timeval tv{.tv_sec = receive_timeout.count(), .tv_usec = 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(std::string_view raw) { asio::write(socket_, asio::buffer(raw.data(), raw.size())); }
  int native_handle() { return socket_.native_handle(); }
  // Everything the server sends until it closes the connection; with
  // `reset_ok`, also until it resets it (it closes on bytes it did not read).
  // Plain recv calls, so that the receive time-out bounds each wait (asio's
  // blocking read would wait again after it).
  std::string read_to_close(bool reset_ok = false) {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && !(reset_ok && errno == ECONNRESET)) {
        ADD_FAILURE() << "no close from the server: " << std::strerror(errno);
      }
      return out;
    }
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
};

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

std::string request_once(int port, std::string_view raw) {
  Client client(port);
  client.send(raw);
  return client.read_to_close();
}

int status_of(const std::string& response) {
  if (response.size() < 12 || response.rfind("HTTP/1.", 0) != 0) return -1;
  return std::stoi(response.substr(9, 3));
}

void set_flags(bool alive, bool ready, bool startup) {
  HealthProbeRequestHandler::is_alive = alive;
  HealthProbeRequestHandler::is_ready = ready;
  HealthProbeRequestHandler::is_startup = startup;
}

// A handler that counts the probes it is asked.
class CountingHandler : public HealthProbeRequestHandler {
 public:
  explicit CountingHandler(std::atomic<int>& probes) : probes_(probes) {}
  bool handle_liveness_probe() override {
    ++probes_;
    return HealthProbeRequestHandler::handle_liveness_probe();
  }

 private:
  std::atomic<int>& probes_;
};

// Serves `serve_health("127.0.0.1", 0, ...)` on a thread for the test's
// lifetime; the thread is stopped and joined when the fixture ends.
class HealthServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_flags(false, false, false);
    health::EXTRA_LOGS = false;
  }

  void start(HealthServerOptions options = {}) {
    std::promise<int> bound;
    auto port = bound.get_future();
    options.on_serving = [&bound](int p) { bound.set_value(p); };
    server_ = std::jthread([options](std::stop_token stop) { serve_health("127.0.0.1", 0, stop, options); });
    ASSERT_EQ(port.wait_for(kWait), std::future_status::ready);
    port_ = port.get();
  }

  int port_ = 0;
  std::jthread server_;
};

TEST_F(HealthServerTest, ProbePathsFollowTheirFlags) {
  start();
  struct Row {
    const char* name;
    bool alive, ready, startup;
    int liveness, readiness, startup_code;
  };
  const Row rows[] = {
      {"fresh process", false, false, false, 500, 500, 500},
      {"alive only", true, false, false, 200, 500, 500},
      {"ready only", false, true, false, 500, 200, 500},
      {"started only", false, false, true, 500, 500, 200},
      {"all set", true, true, true, 200, 200, 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_flags(row.alive, row.ready, row.startup);
    EXPECT_EQ(status_of(request_once(port_, get("/healthz/liveness"))), row.liveness);
    EXPECT_EQ(status_of(request_once(port_, get("/healthz/readiness"))), row.readiness);
    EXPECT_EQ(status_of(request_once(port_, get("/healthz/startup"))), row.startup_code);
  }
}

TEST_F(HealthServerTest, OtherTargetsAreNotFoundWhateverTheFlags) {
  start();
  set_flags(true, true, true);
  for (const char* target : {"/healthz/liveness?probe=1", "/healthz/liveness/", "/Healthz/Liveness",
                             "/healthz/LIVENESS", "/healthz", "/", "/healthz/readiness#x", "//healthz/startup"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(status_of(request_once(port_, get(target))), 404);
  }
}

TEST_F(HealthServerTest, AnswerHasHeadersOnlyAndClosesTheConnection) {
  start();
  set_flags(true, false, false);
  // Two requests in one write: only the first is answered, then the server
  // closes (read_to_close sees the end of the stream, not a reset).
  Client client(port_);
  client.send(get("/healthz/liveness") + get("/healthz/readiness"));
  std::string response = client.read_to_close();

  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
  EXPECT_EQ(response.find("HTTP/1.1", 1), std::string::npos) << "second request answered: " << response;
  EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos) << response;
  EXPECT_NE(response.find("\r\nDate: "), std::string::npos) << response;
  EXPECT_NE(response.find("\r\nServer: "), std::string::npos) << response;
  EXPECT_EQ(response.find("Content-Length"), std::string::npos) << response;
  EXPECT_EQ(response.find("Content-Type"), std::string::npos) << response;
  ASSERT_GE(response.size(), 4u);
  EXPECT_EQ(response.substr(response.size() - 4), "\r\n\r\n") << "answer has a body: " << response;
}

TEST_F(HealthServerTest, OtherMethodsAndMalformedRequestsNeverReachTheProbes) {
  std::atomic<int> probes{0};
  HealthServerOptions options;
  options.make_handler = [&probes] { return std::make_unique<CountingHandler>(probes); };
  start(options);
  set_flags(true, true, true);
  struct Row {
    const char* name;
    std::string request;
    int code;
  };
  const Row rows[] = {
      {"HEAD", "HEAD /healthz/liveness HTTP/1.1\r\nHost: x\r\n\r\n", 501},
      {"POST", "POST /healthz/liveness HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", 501},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"bad version", "GET /healthz/liveness HTTQ/1.1\r\n\r\n", 400},
      {"oversized header", "GET /healthz/liveness HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(status_of(request_once(port_, row.request)), row.code);
  }
  EXPECT_EQ(probes.load(), 0);
  // The counting handler is in use: a GET does reach it.
  EXPECT_EQ(status_of(request_once(port_, get("/healthz/liveness"))), 200);
  EXPECT_EQ(probes.load(), 1);
}

TEST_F(HealthServerTest, IdleClientIsDroppedAfterTheReadTimeout) {
  HealthServerOptions options;
  options.read_timeout = 200ms;
  start(options);
  set_flags(true, false, false);
  Client idle(port_);
  // Served after the idle connection was given up, not stalled behind it.
  EXPECT_EQ(status_of(request_once(port_, get("/healthz/liveness"))), 200);
  EXPECT_EQ(idle.read_to_close(), "");
}

// Probes are answered at once while many idle and slow clients hold
// connections open: each connection is served on its own, and at the bound
// the oldest is closed to make room, so none waits for another's read
// time-out (5 s here). The probe's bound is generous against that time-out.
TEST_F(HealthServerTest, ProbeIsAnsweredWhileManyIdleAndSlowClientsAreConnected) {
  struct Row {
    const char* name;
    int max_connections;
  };
  const Row rows[] = {{"within the bound", HealthServerOptions{}.max_connections}, {"beyond the bound", 8}};
  constexpr int kClients = 50;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HealthServerOptions options;
    options.read_timeout = 5s;
    options.max_connections = row.max_connections;
    start(options);
    set_flags(true, false, false);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<Client>(port_, 3s));
      // Every other one sends the start of a request and then nothing more.
      if (i % 2 == 1) clients.back()->send("GET /healthz/liveness HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    }
    const auto begin = std::chrono::steady_clock::now();
    Client probe(port_, 3s);
    probe.send(get("/healthz/liveness"));
    ASSERT_EQ(status_of(probe.read_to_close()), 200);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    RecordProperty(std::string("probe_ms_") + (row.max_connections == 8 ? "beyond" : "within"),
                   static_cast<int>(took.count()));
    std::printf("probe answered in %lld ms with %d clients connected (%s)\n", static_cast<long long>(took.count()),
                kClients, row.name);
    if (row.max_connections < kClients) {
      // The oldest connections were closed to make room, unanswered.
      for (int i = 0; i < kClients - row.max_connections; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(clients[static_cast<std::size_t>(i)]->read_to_close(), "");
      }
    }
    // Stopping the server with connections open frees them (sanitizer builds
    // check that nothing outlives the server).
    server_ = std::jthread();
  }
}

// Sends `head`, then `filler` over and over on its own thread until the
// server closes the connection, `limit` bytes have gone, or it is destroyed.
class Flood {
 public:
  Flood(int port, std::string head, std::string filler, std::size_t limit) : client_(port) {
    client_.send(head);
    thread_ = std::jthread([this, filler = std::move(filler), limit](std::stop_token stop) {
      while (!stop.stop_requested() && sent_ < limit) {
        const ssize_t n = ::send(client_.native_handle(), filler.data(), filler.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent_ += static_cast<std::size_t>(n);
      }
    });
  }
  ~Flood() {
    thread_.request_stop();
    // A blocked send ends when the socket's send side is shut down.
    ::shutdown(client_.native_handle(), SHUT_WR);
  }
  Client& client() { return client_; }

 private:
  Client client_;
  std::atomic<std::size_t> sent_{0};
  std::jthread thread_;
};

// Peak resident memory of the process, in bytes.
std::size_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(HealthServerTest, EndlessChunkLineIsAnsweredBadRequestWithBoundedMemory) {
  HealthServerOptions options;
  options.read_timeout = 60s;  // only the buffer bound can end the request
  options.linger_timeout = 200ms;
  start(options);
  const std::size_t peak_before = peak_rss();
  for (const char* line : {"1;", "0\r\nX-Trailer: "}) {
    SCOPED_TRACE(line);
    Flood flood(port_,
                std::string("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") + line,
                std::string(64 * 1024, 'a'), 128u << 20);
    const std::string response = flood.client().read_to_close(/*reset_ok=*/true);
    EXPECT_EQ(status_of(response), 400) << response.substr(0, 200);
  }
  // The 128 MiB of each line were never held; the bound is generous.
  EXPECT_LT(peak_rss() - peak_before, std::size_t{48} << 20);
}

TEST_F(HealthServerTest, ProbeIsAnsweredWhileAClientFloodsAfterItsAnswer) {
  HealthServerOptions options;
  options.linger_timeout = 100ms;
  start(options);
  set_flags(true, false, false);
  // The flood never stops by itself. Before the drain checked its deadline, a
  // read that completed at once kept re-arming the linger timer, and the
  // server drained for as long as the flood went on (often tens of seconds).
  // The bound is fifty times the linger time.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Flood flood(port_, get("/healthz/liveness"), std::string(64 * 1024, 'x'), SIZE_MAX);
    Client probe(port_, 5s);
    probe.send(get("/healthz/liveness"));
    ASSERT_EQ(status_of(probe.read_to_close()), 200);
  }
}

TEST_F(HealthServerTest, RequestLogFollowsExtraLogs) {
  start();
  LogCapture capture;
  health::EXTRA_LOGS = false;
  EXPECT_EQ(status_of(request_once(port_, get("/healthz/liveness"))), 500);
  EXPECT_FALSE(capture.contains("GET /healthz/liveness"));

  health::EXTRA_LOGS = true;
  EXPECT_EQ(status_of(request_once(port_, get("/healthz/startup"))), 500);
  EXPECT_EQ(status_of(request_once(port_, "HEAD / HTTP/1.1\r\n\r\n")), 501);
  EXPECT_EQ(capture.count("\"GET /healthz/startup HTTP/1.1\" 500 -"), 1u);
  EXPECT_EQ(capture.count("code 501, message Unsupported method ('HEAD')"), 1u);
  EXPECT_EQ(capture.count("\"HEAD / HTTP/1.1\" 501 -"), 1u);
  for (const auto& line : capture.lines()) {
    if (line.message.find("HTTP/1.1") != std::string::npos) {
      EXPECT_EQ(line.level, brevanta::logging::Level::debug);
    }
  }
}

TEST(HealthExtraLogs, ParsesLikeTheOtherBooleanSettings) {
  struct Row {
    const char* value;
    bool expected;
  };
  const Row rows[] = {
      {"yes", true},   {"YES", true},    {"Yes", true},     {"true", true},   {"TRUE", true},
      {"1", true},     {nullptr, false}, {"", false},       {"no", false},    {" yes", false},
      {"yes ", false}, {"on", false},    {"false", false},  {"0", false},     {"y", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    EXPECT_EQ(health::parse_extra_logs(row.value), row.expected);
  }
}

TEST(HealthProbeRequestHandlerTest, DerivedHandlerMayAnswerDifferently) {
  struct AlwaysReady : HealthProbeRequestHandler {
    bool handle_readiness_probe() override { return true; }
  };
  set_flags(false, false, false);
  AlwaysReady handler;
  EXPECT_EQ(handler.do_GET("/healthz/readiness"), 200);
  EXPECT_EQ(handler.do_GET("/healthz/liveness"), 500);
  EXPECT_EQ(handler.do_GET("/healthz/readiness/"), 404);
}

TEST(ServeHealth, EmptyAddressLogsLocalhostAndMarksTheServerRunning) {
  LogCapture capture;
  std::promise<int> bound;
  auto port_future = bound.get_future();
  HealthServerOptions options;
  options.on_serving = [&bound](int p) { bound.set_value(p); };
  {
    std::jthread server([&options](std::stop_token stop) { serve_health("", 0, stop, options); });
    ASSERT_EQ(port_future.wait_for(kWait), std::future_status::ready);
    int port = port_future.get();
    EXPECT_TRUE(is_server_running());
    EXPECT_TRUE(capture.contains("Health server running on localhost:" + std::to_string(port)));
    // All interfaces, so the loopback address answers too.
    set_flags(true, false, false);
    EXPECT_EQ(status_of(request_once(port, get("/healthz/liveness"))), 200);
  }
  // Stopping the server does not reset the running mark.
  EXPECT_TRUE(is_server_running());
}

TEST(ServeHealth, BindFailureFailsBeforeLogging) {
  asio::io_context ioc;
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  int port = taken.local_endpoint().port();
  LogCapture capture;
  EXPECT_THROW(serve_health("127.0.0.1", port), runtime::RuntimeError);
  EXPECT_THROW(serve_health("127.0.0.1", 70000), runtime::InvalidArgumentError);
  EXPECT_FALSE(capture.contains("Health server running"));
}

}  // namespace
}  // namespace brevanta_protocol
