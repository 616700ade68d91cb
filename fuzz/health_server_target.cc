// The health server's request handling over a loopback socket: see targets.h.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "brevanta_protocol/utils/health.h"
#include "fuzz/targets.h"

namespace brevanta_fuzz {
namespace {

// One server for the whole run, on its own thread; stopped and joined at exit.
class Server {
 public:
  Server() {
    std::promise<int> bound;
    std::future<int> port = bound.get_future();
    brevanta_protocol::HealthServerOptions options;
    options.on_serving = [&bound](int p) { bound.set_value(p); };
    thread_ = std::jthread([options](std::stop_token stop) {
      brevanta_protocol::serve_health("127.0.0.1", 0, stop, options);
    });
    check(port.wait_for(std::chrono::seconds(30)) == std::future_status::ready, "health server did not start");
    port_ = port.get();
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::jthread thread_;
};

Server& server() {
  static Server instance;
  return instance;
}

// Completes a connect that a signal interrupted (the fuzzer's own timer
// sends one every few seconds): the connection goes on in the background, so
// wait for it and read its outcome. Returns 0 or the error it ended with.
int finish_interrupted_connect(int fd) {
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  while (::poll(&p, 1, 20'000) < 0) {
    if (errno != EINTR) return errno;
  }
  if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return ETIMEDOUT;
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  return error;
}

// A socket connected to the server. Hundreds of connections a second for
// minutes can use up the machine's local ports for a moment (closed
// connections keep theirs for a while), so that case is waited out, for up
// to 10 s; any other failure fails the check, naming the error.
int connect_to_server() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(server().port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0;; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    check(fd >= 0, "socket");
    int error = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    if (error == EINTR) error = finish_interrupted_connect(fd);
    if (error == 0) return fd;
    ::close(fd);
    if (error == EADDRNOTAVAIL && attempt < 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const std::string what = std::string("connect: ") + std::strerror(error);
    check(false, what.c_str());
  }
}

// Sends `request`, closes the sending side and returns all the server sent
// until it closed. A server that neither answers nor closes fails the check.
std::string exchange(std::string_view request) {
  const int fd = connect_to_server();
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server answered early and closed
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string response;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;  // the fuzzer's timer, not the server
    if (n > 0) {
      response.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A reset (the server closed on bytes it did not read) ends the exchange
    // like a close; only the receive time-out means the server hung.
    check(n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK), "the server neither answered nor closed");
    break;
  }
  ::close(fd);
  return response;
}

void check_answer(const std::string& response) {
  if (response.empty()) return;  // not a whole request: closed without an answer
  check(response.rfind("HTTP/1.1 ", 0) == 0, "answer has no status line");
  check(response.size() >= 16, "answer too short");
  const std::string code = response.substr(9, 3);
  check(code == "200" || code == "400" || code == "404" || code == "500" || code == "501", "unexpected status");
  check(response.find("\r\n\r\n") == response.size() - 4, "answer is not headers only");
  check(response.find("HTTP/1.1 ", 1) == std::string::npos, "more than one answer");
}

}  // namespace

int fuzz_health_server(const std::uint8_t* data, std::size_t size) {
  static unsigned runs = 0;
  check_answer(exchange(std::string_view(reinterpret_cast<const char*>(data), size)));
  if (++runs % 16 == 0) {
    // The server still serves probes.
    const std::string probe = exchange("GET /healthz/liveness HTTP/1.1\r\nHost: x\r\n\r\n");
    check(probe.rfind("HTTP/1.1 200", 0) == 0 || probe.rfind("HTTP/1.1 500", 0) == 0, "probe not answered");
  }
  return 0;
}

}  // namespace brevanta_fuzz
