// The background server thread. Kept in its own executable because whether a
// server has ever run is process-wide and never reset.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <future>

#include "brevanta_protocol/utils/health.h"
#include "support/log_capture.h"

namespace brevanta_protocol {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using brevanta::logging::testing::LogCapture;
using namespace std::chrono_literals;

TEST(StartHealthServerThread, BindFailureEndsOnlyThatThreadThenASecondServerRuns) {
  LogCapture capture;
  asio::io_context ioc;
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const int port = taken.local_endpoint().port();

  start_health_server_thread(port, "127.0.0.1");
  ASSERT_TRUE(capture.wait_for("Health server on port " + std::to_string(port) + " stopped"));
  stop_health_server_threads();
  EXPECT_FALSE(is_server_running());
  bool logged_as_error = false;
  for (const auto& line : capture.lines()) {
    if (line.message.find("stopped") != std::string::npos) {
      logged_as_error = line.level == brevanta::logging::Level::error;
    }
  }
  EXPECT_TRUE(logged_as_error);
  EXPECT_FALSE(capture.contains("Health server running"));

  // The process goes on, and a later server thread serves.
  std::promise<int> bound;
  auto bound_port = bound.get_future();
  HealthServerOptions options;
  options.on_serving = [&bound](int p) { bound.set_value(p); };
  start_health_server_thread(0, "127.0.0.1", options);
  ASSERT_EQ(bound_port.wait_for(30s), std::future_status::ready);
  EXPECT_NE(bound_port.get(), 0);
  EXPECT_TRUE(is_server_running());
  stop_health_server_threads();
  EXPECT_TRUE(is_server_running());
}

}  // namespace
}  // namespace brevanta_protocol
