#include "support/cutting_http_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

namespace test_support {
namespace {

// How long one connection may wait for its peer (a request, room to send).
constexpr int kConnectionTimeoutSeconds = 5;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct ContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

std::runtime_error tls_error(const std::string& what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return std::runtime_error(what + ": " + text);
}

// `data` as chunks of at most 4096 bytes; `whole`: with the last, empty
// chunk; otherwise broken off in the middle of the last chunk.
std::string chunked(const std::string& data, bool whole) {
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += 4096) {
    const std::size_t size = std::min<std::size_t>(4096, data.size() - at);
    char head[32];
    std::snprintf(head, sizeof head, "%zx\r\n", size);
    out += head + data.substr(at, size) + "\r\n";
  }
  if (whole) return out + "0\r\n\r\n";
  // Cut before the end of the last chunk's data.
  out.resize(out.size() - std::min<std::size_t>(out.size(), 100));
  return out;
}

}  // namespace

// The certificate and the server's TLS context.
struct CuttingHttpServer::Tls {
  Tls() {
    key.reset(EVP_EC_gen("P-256"));
    cert.reset(X509_new());
    if (!key || !cert) throw tls_error("cannot make a key");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw tls_error("cannot sign the certificate");
    context.reset(SSL_CTX_new(TLS_server_method()));
    if (!context || SSL_CTX_use_certificate(context.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1) {
      throw tls_error("cannot make the TLS context");
    }
  }
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::unique_ptr<X509, CertFree> cert;
  std::unique_ptr<SSL_CTX, ContextFree> context;
};

// One accepted connection, plain or TLS, over a socket that it does not own
// (its owner closes it after it: with a reset once `reset` was called).
class CuttingHttpServer::Connection {
 public:
  Connection(int fd, SSL_CTX* context) : fd_(fd) {
    const timeval timeout{kConnectionTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (context == nullptr) return;
    ssl_.reset(SSL_new(context));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1 || SSL_accept(ssl_.get()) != 1) {
      ERR_clear_error();
      ok_ = false;
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return ok_; }

  // Reads what the peer sent up to `size` bytes; 0 at its end or an error.
  std::size_t read(char* buffer, std::size_t size) {
    if (ssl_) {
      const int n = SSL_read(ssl_.get(), buffer, static_cast<int>(size));
      if (n <= 0) ERR_clear_error();
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  bool send_all(const std::string& data) {
    for (std::size_t written = 0; written < data.size();) {
      const std::size_t size = std::min<std::size_t>(data.size() - written, 1 << 20);
      const long n = ssl_ ? SSL_write(ssl_.get(), data.data() + written, static_cast<int>(size))
                          : ::send(fd_, data.data() + written, size, MSG_NOSIGNAL);
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      written += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Sends TLS close_notify.
  void close_notify() {
    if (ssl_ && SSL_shutdown(ssl_.get()) < 0) ERR_clear_error();
  }

  // Makes the coming close a reset, once the client has taken in what was
  // sent (bounded): the reset then breaks the body off where it was cut.
  void reset() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kConnectionTimeoutSeconds);
    int unacknowledged = 0;
    while (::ioctl(fd_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }

 private:
  const int fd_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool ok_ = true;
};

CuttingHttpServer::CuttingHttpServer(std::string body, std::size_t sent, BodyBreak how, HttpServing serving)
    : body_(std::move(body)), sent_(std::min(sent, body_.size())), how_(how), serving_(serving) {
  if (serving_.tls) tls_ = std::make_unique<Tls>();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "cutting-http");
    // A peer that went away makes a TLS write fail, not end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    serve();
  });
}

CuttingHttpServer::~CuttingHttpServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::string CuttingHttpServer::url(const std::string& path) const {
  return std::string(serving_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void CuttingHttpServer::serve() {
  std::vector<std::thread> connections;
  while (!stop_) {
    pollfd listening{fd_, POLLIN, 0};
    if (::poll(&listening, 1, 100) <= 0) continue;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    open_.insert(fd);
    connections.emplace_back([this, fd] {
      try {
        Connection connection(fd, tls_ ? tls_->context.get() : nullptr);
        if (connection.ok()) answer(connection);
      } catch (const std::exception&) {
        // A request the server cannot read (a malformed range) gets no
        // answer; the connection still ends below.
      }
      std::lock_guard<std::mutex> lock(mu_);
      open_.erase(fd);
      ::close(fd);
    });
  }
  // Ends the connections still served (a peer that reads no more).
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& connection : connections) connection.join();
}

// Reads the request's head (bounded in size and time), then sends the head
// of the answer and the body from the range's start up to the break (or to
// its end), and ends the connection as `how_` and `serving_` say.
void CuttingHttpServer::answer(Connection& connection) const {
  std::string request;
  char chunk[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const std::size_t n = connection.read(chunk, sizeof chunk);
    if (n == 0) return;
    request.append(chunk, n);
  }
  const bool announced = serving_.length == HttpServing::Length::kAnnounced;
  const bool in_chunks = serving_.length == HttpServing::Length::kChunked ||
                         serving_.length == HttpServing::Length::kPartialInChunks;
  const bool ranges = announced || serving_.length == HttpServing::Length::kPartialInChunks;
  const std::size_t range = ranges ? request.find("\r\nRange: bytes=") : std::string::npos;
  const std::size_t from = range == std::string::npos ? 0 : std::stoul(request.substr(range + 15));
  if (from >= body_.size() && !body_.empty()) {
    connection.send_all("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::string head = range == std::string::npos ? "HTTP/1.1 200 OK\r\n"
                                                 : "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                                       std::to_string(from) + "-" + std::to_string(body_.size() - 1) +
                                                       "/" + std::to_string(body_.size()) + "\r\n";
  head += "Content-Type: application/octet-stream\r\nConnection: close\r\n";
  if (announced) head += "Accept-Ranges: bytes\r\nContent-Length: " + std::to_string(body_.size() - from) + "\r\n";
  if (in_chunks) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  const bool broken = sent_ < body_.size() && (from < sent_ || !how_.resumable);
  const std::size_t until = broken ? std::max(from, sent_) : body_.size();
  std::string data = body_.substr(from, until - from);
  if (in_chunks) data = chunked(data, !broken);
  if (!connection.send_all(head + data)) return;
  if (broken && how_.reset) {
    connection.reset();
  } else if (!broken && serving_.close_notify) {
    connection.close_notify();
  }
}

}  // namespace test_support
