// An HTTP server on 127.0.0.1 (a port the system picks) that answers every
// request with one body, announcing its whole length, and may break the body
// off: it sends only the first `sent` bytes, then closes the connection, as
// a server or a network that fails half way does.
//
// One thread ("cutting-http") serves the connections one after the other;
// the destructor stops and joins it. `url` may be called from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace test_support {

class CuttingHttpServer {
 public:
  CuttingHttpServer(std::string body, std::size_t sent)
      : body_(std::move(body)), sent_(std::min(sent, body_.size())) {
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
      answer(connection);
      ::close(connection);
    }
  }

  // Reads the request's head (bounded in size and time), then sends the
  // head of the answer and the first `sent_` bytes of the body.
  void answer(int connection) const {
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd readable{connection, POLLIN, 0};
      if (::poll(&readable, 1, 5000) <= 0) return;
      const ssize_t n = ::read(connection, chunk, sizeof chunk);
      if (n <= 0) return;
      request.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                               body_.substr(0, sent_);
    for (std::size_t written = 0; written < answer.size();) {
      const ssize_t n = ::send(connection, answer.data() + written, answer.size() - written, MSG_NOSIGNAL);
      if (n <= 0) return;
      written += static_cast<std::size_t>(n);
    }
  }

  const std::string body_;
  const std::size_t sent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // the server's one thread; joined by the destructor
};

}  // namespace test_support
