#include "brevanta_protocol/utils/health.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "brevanta/utils/logging.h"
#include "brevanta_protocol/utils/constants.h"
#include "runtime/errors.h"
#include "runtime/named_thread.h"
#include "runtime/settings.h"

namespace brevanta_protocol {

namespace health {

bool parse_extra_logs(const char* value) { return value != nullptr && runtime::parse_bool(value); }

std::atomic<bool> EXTRA_LOGS{parse_extra_logs(std::getenv("EXTRA_LOGS"))};

}  // namespace health

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using brevanta::logging::logger;

std::string_view sv(beast::string_view s) { return std::string_view(s.data(), s.size()); }

// Set once the first server is about to serve; never reset.
std::atomic<bool> g_server_running{false};

constexpr const char* kServerName = "brevanta-health";
// Probe requests are a request line and a few headers; anything larger is not
// a probe.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 8 * 1024;
// The most a connection's read buffer may hold. The parser's limits do not
// cover a chunk-extension or trailer line, which it buffers whole before
// parsing; this bound does, and its overflow is answered 400.
constexpr std::size_t kReadBufferLimit = kHeaderLimit + kBodyLimit + 1024;
// Pause before accepting again after a failed accept (out of descriptors, say),
// so that a persistent failure does not spin the serving thread.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::string quoted_args(const std::vector<std::string>& args) {
  std::string out = "(";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + args[i] + "'";
  }
  return out + (args.size() == 1 ? ",)" : ")");
}

tcp::endpoint resolve_endpoint(asio::io_context& ioc, const std::string& address, int port) {
  if (port < 0 || port > 65535) throw runtime::InvalidArgumentError("port must be 0-65535.");
  auto port16 = static_cast<unsigned short>(port);
  if (address.empty()) return tcp::endpoint(asio::ip::address_v4::any(), port16);
  beast::error_code ec;
  auto literal = asio::ip::make_address_v4(address, ec);
  if (!ec) return tcp::endpoint(literal, port16);
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(tcp::v4(), address, std::to_string(port), ec);
  if (ec || results.empty()) {
    throw runtime::RuntimeError(fmt::format("Cannot resolve health server address '{}': {}", address,
                                            ec ? ec.message() : "no IPv4 address"));
  }
  return results.begin()->endpoint();
}

// One HTTP server, bound at construction, that serves its connections
// concurrently on the one thread that calls `serve`. All its members and its
// connections are touched only by that thread, apart from `ioc_.stop()`
// (thread-safe), which a stop request calls from the requesting thread.
class HealthServer {
 public:
  HealthServer(const std::string& address, int port, const HealthServerOptions& options)
      : options_(options), acceptor_(ioc_), retry_timer_(ioc_) {
    if (options_.max_connections < 1) {
      throw runtime::InvalidArgumentError("max_connections must be at least 1.");
    }
    tcp::endpoint endpoint = resolve_endpoint(ioc_, address, port);
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      throw runtime::RuntimeError(fmt::format("Cannot bind health server to {}:{}: {}",
                                              address.empty() ? "0.0.0.0" : address, port, ec.message()));
    }
  }

  int port() const { return acceptor_.local_endpoint().port(); }

  // Serves until `stop` is requested.
  void serve(std::stop_token stop) {
    std::stop_callback on_stop(stop, [this] { ioc_.stop(); });
    accept_next();
    ioc_.run();
  }

 private:
  // One accepted connection, with its parser and answer. Its pending
  // operation owns it (each completion handler holds a shared pointer), so it
  // lives until its last operation has completed, or until the server's
  // `ioc_` destroys the handlers not yet run. From acceptance until `close`
  // it is listed in the server's `open_`.
  class Connection : public std::enable_shared_from_this<Connection> {
   public:
    Connection(HealthServer& server, tcp::socket socket, std::unique_ptr<HealthProbeRequestHandler> handler)
        : server_(server), stream_(std::move(socket)), handler_(std::move(handler)) {
      position_ = server_.open_.insert(server_.open_.end(), this);
    }
    ~Connection() { unlist(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Reads the request; the rest follows from the completions.
    void start() {
      parser_.header_limit(kHeaderLimit);
      parser_.body_limit(kBodyLimit);
      stream_.expires_after(server_.options_.read_timeout);
      http::async_read(stream_, buffer_, parser_,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    // Closes the socket, which ends the pending operation, and takes the
    // connection off the open list. Safe to call more than once.
    void close() {
      unlist();
      beast::error_code ignored;
      stream_.socket().close(ignored);
    }

    // Closes the connection to make room for a newer one.
    void evict() {
      handler_->log_message("Connection closed: %s", {"too many open connections"});
      close();
    }

   private:
    void unlist() {
      if (!listed_) return;
      listed_ = false;
      server_.open_.erase(position_);
    }

    void on_read(beast::error_code ec) {
      if (!listed_) return;  // evicted while its completion was queued
      if (ec == beast::error::timeout) {
        handler_->log_message("Request timed out: %s", {ec.message()});
        close();
        return;
      }
      if (ec) {
        bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                         ec != http::error::end_of_stream && ec != http::error::partial_message;
        if (malformed) {
          answer(http::status::bad_request, fmt::format("Bad request ({})", ec.message()), "");
        } else {
          // The client went away (or the socket failed or was closed) before
          // a whole request.
          close();
        }
        return;
      }

      const auto& request = parser_.get();
      std::string request_line = fmt::format("{} {} HTTP/{}.{}", sv(request.method_string()),
                                             sv(request.target()), request.version() / 10,
                                             request.version() % 10);
      if (request.method() != http::verb::get) {
        answer(http::status::not_implemented,
               fmt::format("Unsupported method ('{}')", sv(request.method_string())), request_line);
        return;
      }
      int code = 500;
      try {
        code = handler_->do_GET(sv(request.target()));
      } catch (const std::exception&) {
        logger().exception("Health probe failed");
      }
      answer(static_cast<http::status>(code), "", request_line);
    }

    // Sends a header-only answer that closes the connection; `error`
    // non-empty marks an answer the server gives itself, reported as an error
    // line.
    void answer(http::status status, const std::string& error, const std::string& request_line) {
      auto code = std::to_string(static_cast<unsigned>(status));
      if (!error.empty()) handler_->log_message("code %s, message %s", {code, error});
      handler_->log_message("\"%s\" %s %s", {request_line, code, "-"});

      response_.version(11);
      response_.result(status);
      response_.set(http::field::server, kServerName);
      response_.set(http::field::date, http_date());
      response_.keep_alive(false);
      stream_.expires_after(server_.options_.read_timeout);
      http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code write_ec, std::size_t) {
        if (write_ec) {
          self->close();
          return;
        }
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        self->drain_deadline_ = std::chrono::steady_clock::now() + self->server_.options_.linger_timeout;
        self->stream_.expires_after(self->server_.options_.linger_timeout);
        self->drain();
      });
    }

    // Reads and drops what the client still sends until it closes or the
    // linger time-out passes, then closes. The deadline is checked after
    // every read too: a client that keeps the socket full completes each
    // read at once, and the stream's timer alone would never end the drain.
    void drain() {
      stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec || std::chrono::steady_clock::now() >= self->drain_deadline_) {
          self->close();
          return;
        }
        self->drain();
      });
    }

    HealthServer& server_;
    std::list<Connection*>::iterator position_;  // in server_.open_ while listed_
    bool listed_ = true;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{kReadBufferLimit};
    // End of the post-answer drain.
    std::chrono::steady_clock::time_point drain_deadline_;
    http::request_parser<http::string_body> parser_;
    http::response<http::empty_body> response_;
    std::unique_ptr<HealthProbeRequestHandler> handler_;
    std::array<char, 1024> drain_{};
  };

  void accept_next() {
    acceptor_.async_accept(ioc_, [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        logger().warning("Health server could not accept a connection: %s", ec.message());
        retry_timer_.expires_after(kAcceptRetryDelay);
        retry_timer_.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) accept_next();
        });
        return;
      }
      admit(std::move(socket));
      accept_next();
    });
  }

  // Starts serving `socket`. At the bound, the oldest open connection is
  // closed first: an idle or slow client then delays nobody, however many
  // connections it opens.
  void admit(tcp::socket socket) {
    std::unique_ptr<HealthProbeRequestHandler> handler;
    try {
      handler = options_.make_handler ? options_.make_handler() : std::make_unique<HealthProbeRequestHandler>();
    } catch (const std::exception&) {
      logger().exception("Health server could not create a request handler");
    }
    if (!handler) {
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
    while (open_.size() >= static_cast<std::size_t>(options_.max_connections)) open_.front()->evict();
    std::make_shared<Connection>(*this, std::move(socket), std::move(handler))->start();
  }

  // Declared before `ioc_`, so that they outlive the completion handlers
  // (and the connections they own) that `ioc_` destroys with itself.
  HealthServerOptions options_;
  std::list<Connection*> open_;  // the open connections, oldest first
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
};

// The threads of `start_health_server_thread`, stopped and joined at exit.
class ServerThreads {
 public:
  ~ServerThreads() { stop_all(); }

  void add(std::jthread thread) {
    std::lock_guard lock(mu_);
    threads_.push_back(std::move(thread));
  }

  void stop_all() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.request_stop();
    // Destroying a jthread joins it; done outside the lock so that a thread
    // started meanwhile is not held up.
    threads.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::jthread> threads_;  // guarded by mu_
};

ServerThreads& server_threads() {
  static ServerThreads threads;
  return threads;
}

}  // namespace

void HealthProbeRequestHandler::log_message(std::string_view format,
                                            const std::vector<std::string>& args) noexcept {
  if (!health::EXTRA_LOGS.load(std::memory_order_relaxed)) return;
  auto& log = logger();
  try {
    switch (args.size()) {
      case 0: log.debug(format); break;
      case 1: log.debug(format, args[0]); break;
      case 2: log.debug(format, args[0], args[1]); break;
      case 3: log.debug(format, args[0], args[1], args[2]); break;
      case 4: log.debug(format, args[0], args[1], args[2], args[3]); break;
      default: throw runtime::InvalidArgumentError("the request log takes at most 4 arguments");
    }
  } catch (const std::exception& e) {
    try {
      log.exception("Error during debug logging: %s. Format String: %s, Arguments: %s", e.what(),
                    std::string(format), quoted_args(args));
    } catch (...) {
      // Out of memory while reporting: the answer still goes out.
    }
  }
}

int HealthProbeRequestHandler::do_GET(std::string_view target) {
  bool ok;
  if (target == "/healthz/liveness") {
    ok = handle_liveness_probe();
  } else if (target == "/healthz/readiness") {
    ok = handle_readiness_probe();
  } else if (target == "/healthz/startup") {
    ok = handle_startup_probe();
  } else {
    return 404;
  }
  return ok ? 200 : 500;
}

bool HealthProbeRequestHandler::handle_liveness_probe() { return is_alive.load(); }
bool HealthProbeRequestHandler::handle_readiness_probe() { return is_ready.load(); }
bool HealthProbeRequestHandler::handle_startup_probe() { return is_startup.load(); }

void serve_health(const std::string& address, int port, std::stop_token stop, const HealthServerOptions& options) {
  ensure_library_loaded();
  HealthServer server(address, port, options);
  int bound = server.port();
  logger().debug("Health server running on %s:%d", address.empty() ? std::string("localhost") : address, bound);
  g_server_running.store(true);
  if (options.on_serving) options.on_serving(bound);
  server.serve(std::move(stop));
}

void start_health_server_thread(int port, const std::string& address, const HealthServerOptions& options) {
  // Refused on the caller's thread, where the error can be seen.
  ensure_library_loaded();
  server_threads().add(std::jthread([address, port, options](std::stop_token stop) noexcept {
    runtime::set_current_thread_name("health-server");
    try {
      serve_health(address, port, std::move(stop), options);
    } catch (const std::exception& e) {
      logger().exception("Health server on port %d stopped: %s", port, e.what());
    } catch (...) {
      logger().error("Health server on port %d stopped by an unknown error", port);
    }
  }));
}

void stop_health_server_threads() { server_threads().stop_all(); }

bool is_server_running() { return g_server_running.load(); }

}  // namespace brevanta_protocol
