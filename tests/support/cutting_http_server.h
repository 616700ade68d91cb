// An HTTP or HTTPS server on 127.0.0.1 (a port the system picks) that
// answers every request with one body and may break it off: it sends only
// the first `sent` bytes, then closes the connection (without TLS
// close_notify) or resets it, as a server or a network that fails half way
// does.
//
// How the body is sent (`HttpServing`): with its length announced
// ("Content-Length"; a request for a range, "Range: bytes=N-", then gets
// that part, "206 Partial Content", broken off at the same byte, and with
// `BodyBreak::resumable` a request from the break on gets the rest whole: the
// break was the network's, and a client that reconnects reads on); without a
// length, its end being the server's close (with or without TLS
// close_notify); in chunks ("Transfer-Encoding: chunked", broken off in
// the middle of a chunk); or in chunks as a partial response to the range
// request ("206 Partial Content", "Content-Range: bytes N-(size-1)/size",
// with no "Content-Length"; a request without a range gets "200 OK" in
// chunks).
//
// HTTPS uses a self-signed certificate for 127.0.0.1 made when the server
// starts (ffmpeg does not verify certificates by default).
//
// One thread ("cutting-http") accepts the connections and one more per
// connection serves it (a client may open the next before it leaves the
// last), each bounded in time; the destructor ends the connections and joins
// every thread. `url` may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace test_support {

// How a `CuttingHttpServer` breaks a body off.
struct BodyBreak {
  bool reset = false;      // end the connection with a reset (RST), not an orderly close
  bool resumable = false;  // a request from the break on gets the rest
};

// How a `CuttingHttpServer` sends its body.
struct HttpServing {
  enum class Length { kAnnounced, kUntilClose, kChunked, kPartialInChunks };
  bool tls = false;
  Length length = Length::kAnnounced;
  // TLS: a whole body ends with close_notify (a broken one never does).
  bool close_notify = true;
};

class CuttingHttpServer {
 public:
  CuttingHttpServer(std::string body, std::size_t sent, BodyBreak how = {}, HttpServing serving = {});
  ~CuttingHttpServer();
  CuttingHttpServer(const CuttingHttpServer&) = delete;
  CuttingHttpServer& operator=(const CuttingHttpServer&) = delete;

  // The URL of `path` ("/clip.mkv", a query may follow) on this server.
  std::string url(const std::string& path) const;

 private:
  class Connection;
  struct Tls;

  void serve();
  void answer(Connection& connection) const;

  const std::string body_;
  const std::size_t sent_;
  const BodyBreak how_;
  const HttpServing serving_;
  std::unique_ptr<Tls> tls_;  // the certificate and the context; null for plain HTTP
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<int> open_;  // the sockets of the connections being served; guarded by mu_
  std::thread thread_;  // the accepting thread; joined by the destructor
};

}  // namespace test_support
