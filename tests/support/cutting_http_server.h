// An HTTP server on 127.0.0.1 (a port the system picks) that answers every
// request with one body, announcing its whole length, and may break the body
// off: it sends only the first `sent` bytes, then closes the connection (or
// resets it), as a server or a network that fails half way does. A request
// for a range ("Range: bytes=N-") gets that part of the body ("206 Partial
// Content"), broken off at the same byte; with `BodyBreak::resumable` a request
// from the break on gets the rest whole (the break was the network's, and a
// client that reconnects reads on).
//
// One thread ("cutting-http") serves the connections one after the other;
// the destructor stops and joins it. `url` may be called from any thread.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace test_support {

// How a `CuttingHttpServer` breaks a body off.
struct BodyBreak {
  bool reset = false;      // end the connection with a reset (RST), not an orderly close
  bool resumable = false;  // a request from the break on gets the rest
};

class CuttingHttpServer {
 public:
  CuttingHttpServer(std::string body, std::size_t sent, BodyBreak how = {})
      : body_(std::move(body)), sent_(std::min(sent, body_.size())), how_(how) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "cutting-http");
      serve();
    });
  }
  ~CuttingHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  CuttingHttpServer(const CuttingHttpServer&) = delete;
  CuttingHttpServer& operator=(const CuttingHttpServer&) = delete;

  // The URL of `path` ("/clip.mkv") on this server.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serve() {
    while (!stop_) {
      pollfd listening{fd_, POLLIN, 0};
      if (::poll(&listening, 1, 100) <= 0) continue;
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      if (answer(connection) && how_.reset) reset(connection);
      ::close(connection);
    }
  }

  // Reads the request's head (bounded in size and time), then sends the
  // head of the answer and the body from the range's start up to the break
  // (or to its end). Returns whether the body was broken off.
  bool answer(int connection) const {
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd readable{connection, POLLIN, 0};
      if (::poll(&readable, 1, 5000) <= 0) return false;
      const ssize_t n = ::read(connection, chunk, sizeof chunk);
      if (n <= 0) return false;
      request.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t range = request.find("\r\nRange: bytes=");
    const std::size_t from = range == std::string::npos ? 0 : std::stoul(request.substr(range + 15));
    if (from >= body_.size() && !body_.empty()) {
      send_all(connection, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    std::string head = range == std::string::npos ? "HTTP/1.1 200 OK\r\n"
                                                   : "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                                         std::to_string(from) + "-" +
                                                         std::to_string(body_.size() - 1) + "/" +
                                                         std::to_string(body_.size()) + "\r\n";
    head += "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body_.size() - from) +
            "\r\nConnection: close\r\n\r\n";
    const bool broken = sent_ < body_.size() && (from < sent_ || !how_.resumable);
    const std::size_t until = broken ? std::max(from, sent_) : body_.size();
    return send_all(connection, head + body_.substr(from, until - from)) && broken;
  }

  static bool send_all(int connection, const std::string& data) {
    for (std::size_t written = 0; written < data.size();) {
      const ssize_t n = ::send(connection, data.data() + written, data.size() - written, MSG_NOSIGNAL);
      if (n <= 0) return false;
      written += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Makes the coming close a reset, once the client has taken in what was
  // sent (bounded): the reset then breaks the body off where it was cut.
  static void reset(int connection) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int unacknowledged = 0;
    while (::ioctl(connection, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const linger abort{1, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }

  const std::string body_;
  const std::size_t sent_;
  const BodyBreak how_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // the server's one thread; joined by the destructor
};

}  // namespace test_support
