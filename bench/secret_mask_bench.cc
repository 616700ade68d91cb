// The cost of masking one line with the secrets a process has registered
// (`SecretSet::mask`, the search the process logger runs on every line), side
// by side with the search as it was before it merged occurrences as it found
// them and read escaped forms: a copy of that search is kept here as the
// baseline.
//
// Lines of 100 B and 4 KiB of log text that hold no secret, with 0, 10 and
// 100 secrets of the sizes a runner registers (a PAT, task keys, URL pieces),
// mixed or all lower-case (a lower-case secret is looked for by a common
// letter, the worst case); and a 16 MiB line of "Q" with the secret "QQQQ"
// (a FAILURE description echoing a password), next to a 16 MiB line that
// holds no match, also through the process logger. Each case reports the microseconds per line and the peak
// memory a line takes (the line itself included), before and after, and the
// ratio of the times. The two run in alternating rounds; each keeps its
// fastest round, so that a busy machine disturbs the figures less.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "brevanta/utils/log_secrets.h"
#include "brevanta/utils/logging.h"
#include "brevanta/utils/logging_sinks.h"
#include "brevanta/utils/secret_set.h"

// ---- Heap accounting: the bytes in use and their peak.

namespace {
std::atomic<long long> g_heap_bytes{0};
std::atomic<long long> g_heap_peak{0};

void note_allocated(void* p) {
  if (p == nullptr) return;
  const long long now = g_heap_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

// Both sides of the replacement use malloc and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  note_allocated(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_heap_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

// ---- The baseline: every occurrence stored as a span, sorted, then merged.

class BaselineSecretSet {
 public:
  explicit BaselineSecretSet(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
    std::sort(secrets_.begin(), secrets_.end());
    secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
    for (const std::string& secret : secrets_) anchors_.push_back(anchor_of(secret));
  }

  std::string mask(std::string text) const {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    const char* data = text.data();
    for (std::size_t k = 0; k < secrets_.size(); ++k) {
      const std::string& secret = secrets_[k];
      if (secret.size() > text.size()) continue;
      const std::size_t anchor = anchors_[k];
      const std::size_t end = text.size() - secret.size() + anchor + 1;
      for (std::size_t from = anchor; from < end;) {
        const void* hit = std::memchr(data + from, secret[anchor], end - from);
        if (hit == nullptr) break;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
        const std::size_t begin = at - anchor;
        if (std::memcmp(data + begin, secret.data(), secret.size()) == 0) {
          spans.emplace_back(begin, begin + secret.size());
        }
        from = at + 1;
      }
    }
    if (spans.empty()) return text;
    std::sort(spans.begin(), spans.end());
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < spans.size();) {
      const std::size_t begin = spans[i].first;
      std::size_t end = spans[i].second;
      for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
      out.append(text, copied, begin - copied);
      out += "***";
      copied = end;
    }
    out.append(text, copied);
    return out;
  }

 private:
  static int rarity(unsigned char c) {
    if (c == ' ' || (c >= 'a' && c <= 'z')) return 0;
    if (c == '-' || c == '.' || c == '_' || c == '/' || c == ':' || c == ',' || c == '=') return 1;
    if (c >= '0' && c <= '9') return 2;
    if (c >= 'A' && c <= 'Z') return 3;
    return 4;
  }
  static std::size_t anchor_of(const std::string& secret) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < secret.size(); ++i) {
      if (rarity(static_cast<unsigned char>(secret[i])) > rarity(static_cast<unsigned char>(secret[best]))) best = i;
    }
    return best;
  }

  std::vector<std::string> secrets_;
  std::vector<std::size_t> anchors_;
};

// ---- Inputs.

// `n` secrets: mixed ones shaped as a runner's (hex PATs, keys, signatures,
// passwords), or random lower-case words of 8 to 31 letters.
std::vector<std::string> make_secrets(int n, bool lower_case) {
  std::mt19937 random(static_cast<unsigned>(n) * 2 + (lower_case ? 1 : 0));
  std::vector<std::string> secrets;
  for (int i = 0; i < n; ++i) {
    std::string secret;
    if (lower_case) {
      const std::size_t length = std::uniform_int_distribution<std::size_t>(8, 31)(random);
      for (std::size_t k = 0; k < length; ++k) {
        secret.push_back(static_cast<char>('a' + std::uniform_int_distribution<int>(0, 25)(random)));
      }
    } else {
      static const char* kShapes[] = {"9f2c4e1a7b3d5f60a8c2e4b6d8f0a1c%d", "task-key-7Q2x9LmN4pR8sT%d",
                                      "Pa55w0rd!x%d", "X-Amz-Signature=3b9f0c2d7e4a1f6b8c5d2e9a0f7b%d",
                                      "Y2FtZXJhNzpQYTU1dzByZCF4%d"};
      char buffer[96];
      std::snprintf(buffer, sizeof buffer, kShapes[i % 5], i);
      secret = buffer;
    }
    secrets.push_back(std::move(secret));
  }
  return secrets;
}

// A log line of `size` bytes that holds none of the secrets: the work loop's
// words and numbers, repeated.
std::string make_line(std::size_t size) {
  static const std::string kText =
      "Posting result for item task-3f9c2a7e41d84b0f-17 on worker 3: status SUCCESS, 3 outputs, 1834 bytes; "
      "request req-5e0b7c1a9d3f took 12.5 ms (queue 0.4 ms, model 11.8 ms) description: \"frame 42 of input "
      "in-7 at 00:00:08.400, 5 regions, concepts cat, dog, person\" ";
  std::string line;
  while (line.size() < size) line += kText;
  line.resize(size);
  return line;
}

struct Measure {
  double seconds = 0;
  long long peak_bytes = 0;  // the line and everything the mask took at once
  std::size_t masked_size = 0;
};

// Masks `line` `repeats` times; the time is per line.
template <class Set>
Measure measure(const Set& set, const std::string& line, int repeats) {
  Measure m;
  for (int i = 0; i < repeats; ++i) {
    const long long before = g_heap_bytes.load();
    std::string copy = line;
    g_heap_peak.store(g_heap_bytes.load());
    const auto start = std::chrono::steady_clock::now();
    std::string masked = set.mask(std::move(copy));
    m.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.peak_bytes = std::max(m.peak_bytes, g_heap_peak.load() - before);
    m.masked_size = masked.size();
    benchmark::DoNotOptimize(masked.data());
  }
  m.seconds /= repeats;
  return m;
}

// The fastest of `rounds` measures, with the highest peak.
void keep_best(Measure& best, const Measure& next, bool first) {
  if (first || next.seconds < best.seconds) best.seconds = next.seconds;
  best.peak_bytes = std::max(best.peak_bytes, next.peak_bytes);
  best.masked_size = next.masked_size;
}

void report(benchmark::State& state, const Measure& before, const Measure& after) {
  state.counters["before_us"] = before.seconds * 1e6;
  state.counters["after_us"] = after.seconds * 1e6;
  state.counters["time_after_to_before"] = after.seconds / before.seconds;
  state.counters["before_peak_KiB"] = static_cast<double>(before.peak_bytes) / 1024.0;
  state.counters["after_peak_KiB"] = static_cast<double>(after.peak_bytes) / 1024.0;
}

// Arguments: line bytes, number of secrets, lower-case secrets (0/1).
void BM_MaskLine(benchmark::State& state) {
  const std::string line = make_line(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::string> secrets = make_secrets(static_cast<int>(state.range(1)), state.range(2) != 0);
  const BaselineSecretSet baseline(secrets);
  const brevanta::SecretSet library(secrets);
  const int repeats = state.range(0) > 1000 ? 1000 : 10000;
  Measure before;
  Measure after;
  for (auto _ : state) {
    for (int round = 0; round < 7; ++round) {
      keep_best(before, measure(baseline, line, repeats), round == 0);
      keep_best(after, measure(library, line, repeats), round == 0);
    }
    if (before.masked_size != line.size() || after.masked_size != line.size()) state.SkipWithError("a mask hit");
  }
  report(state, before, after);
}
BENCHMARK(BM_MaskLine)
    ->ArgNames({"bytes", "secrets", "lower"})
    ->ArgsProduct({{100, 4096}, {0, 10, 100}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A 16 MiB line of "Q" with the secret "QQQQ" (arg 1), or a 16 MiB line of
// log text with the same secret and no match (arg 0).
void BM_MaskSixteenMiB(benchmark::State& state) {
  constexpr std::size_t kSize = std::size_t{16} << 20;
  const std::string line = state.range(0) != 0 ? std::string(kSize, 'Q') : make_line(kSize);
  const std::vector<std::string> secrets = {"QQQQ"};
  const BaselineSecretSet baseline(secrets);
  const brevanta::SecretSet library(secrets);
  Measure before;
  Measure after;
  for (auto _ : state) {
    before = measure(baseline, line, 1);  // 17 s on the repeating line: once
    for (int round = 0; round < 7; ++round) keep_best(after, measure(library, line, 1), round == 0);
  }
  report(state, before, after);
  state.counters["after_masked_bytes"] = static_cast<double>(after.masked_size);
}
BENCHMARK(BM_MaskSixteenMiB)->ArgName("repeating")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Takes each line's masked message and throws it away.
class DiscardingSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { benchmark::DoNotOptimize(msg.payload.data()); }
  void flush_() override {}
};

// The same two 16 MiB lines written through the process logger (the secret
// registered with it), as a FAILURE description is: the library only, whose
// former cost the issue measured in the runner (25.5 s and 331 MB).
void BM_LogSixteenMiB(benchmark::State& state) {
  constexpr std::size_t kSize = std::size_t{16} << 20;
  const std::string line = state.range(0) != 0 ? std::string(kSize, 'Q') : make_line(kSize);
  for (const auto& sink : brevanta::logging::sinks()) brevanta::logging::remove_sink(sink);
  brevanta::logging::add_sink(std::make_shared<DiscardingSink>());
  const brevanta::logging::LogSecrets registered({"QQQQ"});
  double best = 0;
  long long peak = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      const long long before = g_heap_bytes.load();
      std::string copy = line;
      g_heap_peak.store(g_heap_bytes.load());
      const auto start = std::chrono::steady_clock::now();
      brevanta::logging::logger().error("%s", copy);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      best = round == 0 ? seconds : std::min(best, seconds);
      peak = std::max(peak, g_heap_peak.load() - before);
    }
  }
  state.counters["after_us"] = best * 1e6;
  state.counters["after_peak_KiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_LogSixteenMiB)->ArgName("repeating")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
