// Lines per second through the process logger, which masks every registered
// secret in each line, with 0 and with 10 registered secrets, side by side
// with the logger as it was before it masked anything: a copy of that emit
// path and of its line formatting, kept here as the baseline. A fourth
// variant writes lines that do hold one of the 10 secrets.
//
// Every variant writes the same work-loop line (a logging context, a message
// of about 100 bytes with three arguments) to a sink that formats it as the
// stderr sink does and throws the text away, so that the logger's own cost is
// what is measured, not the terminal's. Each iteration runs the variants one
// after the other, `kLinesPerThread` lines on each of `threads` threads, and
// times each; the counters give lines per second per variant and the ratio
// of each to the baseline.
#include <benchmark/benchmark.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brevanta/utils/log_secrets.h"
#include "brevanta/utils/logging.h"
#include "brevanta/utils/logging_sinks.h"

namespace {

using brevanta::logging::Level;
using brevanta::logging::LoggerLike;
using brevanta::logging::LogOptions;

constexpr int kLinesPerThread = 20'000;
constexpr const char* kReqId = "runner-3f9c2a7e41d84b0f9a6e5c1d2b7f8e90-p";

// Ten secrets of the sizes a runner with one running task registers: its
// PAT, the task's key, and its URL's user-info, password, query (with and
// without fragment, decoded) and the base64 text of its user-info.
const std::vector<std::string> kSecrets = {
    "9f2c4e1a7b3d5f60a8c2e4b6d8f0a1c3",
    "task-key-7Q2x9LmN4pR8sT1vW3yZ",
    "camera7:Pa55w0rd!x",
    "Pa55w0rd!x",
    "X-Amz-Signature=3b9f0c2d7e4a1f6b8c5d2e9a0f7b4c1d&X-Amz-Expires=300#t=5",
    "X-Amz-Signature=3b9f0c2d7e4a1f6b8c5d2e9a0f7b4c1d&X-Amz-Expires=300",
    "camera7%3APa55w0rd%21x",
    "Y2FtZXJhNzpQYTU1dzByZCF4",
    "Y2FtZXJhNyUzQVBhNTV3MHJkJTIxeA==",
    "sess-4d7e2a9c0b1f3e5a7c9d",
};

// Formats each line into memory, as the stderr sink formats it.
class FormattingNullSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    benchmark::DoNotOptimize(line.data());
    benchmark::ClobberMemory();
  }
  void flush_() override {}
};

// ---- The baseline: the process logger as it was before it masked lines.

// Its context flag read the thread's context while each sink formatted the
// line; the bench keeps its own copy of the context for it.
thread_local std::optional<brevanta::logging::LoggerContext> t_baseline_context;

class BaselineContextFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    if (!t_baseline_context) return;
    fmt::format_to(std::back_inserter(dest), "[req_id={} orig_req_id={}] ", t_baseline_context->req_id,
                   t_baseline_context->orig_req_id);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<BaselineContextFlag>(); }
};

class BaselineLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = brevanta::logging::level_name(brevanta::logging::from_spdlog(msg.level));
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<BaselineLevelFlag>(); }
};

class BaselineLogger final : public LoggerLike {
 public:
  using SinkList = std::vector<std::shared_ptr<spdlog::sinks::sink>>;

  BaselineLogger() {
    auto sink = std::make_shared<FormattingNullSink>();
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<BaselineLevelFlag>('*').add_flag<BaselineContextFlag>('&').set_pattern(
        "%Y-%m-%d %H:%M:%S.%e %* [thread %t] %&%v");
    sink->set_formatter(std::move(formatter));
    sinks_ = std::make_shared<const SinkList>(SinkList{std::move(sink)});
  }

  bool is_enabled_for(Level level) const override { return level >= Level::info; }

  void emit(Level level, std::string message, const LogOptions& options) noexcept override {
    try {
      if (options.exc_info) message += brevanta::logging::current_exception_text();
      std::shared_ptr<const SinkList> sinks;
      {
        std::lock_guard<std::mutex> lock(mu_);
        sinks = sinks_;
      }
      const spdlog::details::log_msg msg(spdlog::source_loc{}, "brevanta", brevanta::logging::to_spdlog(level),
                                         spdlog::string_view_t(message.data(), message.size()));
      for (const auto& sink : *sinks) {
        try {
          sink->log(msg);
        } catch (...) {
        }
      }
    } catch (...) {
    }
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const SinkList> sinks_;  // guarded by mu_
};

// ---- The runs.

// Writes `kLinesPerThread` lines through `logger` on each of `threads`
// threads; returns the seconds it took.
double write_lines(LoggerLike& logger, int threads, const std::string& item_id) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&logger, &item_id] {
      brevanta::logging::set_logger_context(kReqId, kReqId);
      t_baseline_context = brevanta::logging::LoggerContext{kReqId, kReqId};
      for (int i = 0; i < kLinesPerThread; ++i) {
        logger.info("Posting result for item %s on worker %d: status SUCCESS, %d outputs, 1834 bytes", item_id, i,
                    3);
      }
    });
  }
  for (auto& w : writers) w.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LogLines(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  // The process logger writes to the null sink only (its stderr sink goes).
  for (const auto& sink : brevanta::logging::sinks()) brevanta::logging::remove_sink(sink);
  brevanta::logging::add_sink(std::make_shared<FormattingNullSink>());
  brevanta::logging::set_level(Level::info);
  BaselineLogger baseline;
  LoggerLike& library = brevanta::logging::logger();
  const std::string plain_id = "item-5e0b7c1a9d3f";
  const std::string secret_id = "item-" + kSecrets[0];

  double baseline_s = 0;
  double none_s = 0;
  double ten_s = 0;
  double hit_s = 0;
  for (auto _ : state) {
    baseline_s += write_lines(baseline, threads, plain_id);
    none_s += write_lines(library, threads, plain_id);
    const brevanta::logging::LogSecrets secrets(kSecrets);
    const double ten = write_lines(library, threads, plain_id);
    ten_s += ten;
    hit_s += write_lines(library, threads, secret_id);
    state.SetIterationTime(ten);
  }
  const double lines = static_cast<double>(state.iterations()) * threads * kLinesPerThread;
  state.counters["lines_per_s_today"] = lines / baseline_s;
  state.counters["lines_per_s_0_secrets"] = lines / none_s;
  state.counters["lines_per_s_10_secrets"] = lines / ten_s;
  state.counters["lines_per_s_10_secrets_one_in_line"] = lines / hit_s;
  state.counters["ratio_0_secrets_to_today"] = baseline_s / none_s;
  state.counters["ratio_10_secrets_to_today"] = baseline_s / ten_s;
}
BENCHMARK(BM_LogLines)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
