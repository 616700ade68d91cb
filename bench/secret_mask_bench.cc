// The cost of masking one line with the secrets a process has registered
// (`SecretSet::mask`, the search the process logger runs on every line), side
// by side with the search as it was before it undid every kind of a secret's
// own escapes (at 1147a2e, "before": secret_mask_baseline.h) and with the
// search as it was before it bounded its cost on repeating secrets (at
// 27a8a3e, "previous": secret_mask_previous.h), copies of both kept here.
//
// Lines of 100 B and 4 KiB of log text that hold no secret, with 0, 10 and
// 100 secrets of the sizes a runner registers (a PAT, task keys, URL pieces),
// mixed or all lower-case (a lower-case secret is looked for by a common
// letter, the worst case), or mixed holding escapes of their own (whose
// undone forms are looked for too), without and with the escapes log text
// holds; and
// a 16 MiB line of "Q" with the secret "QQQQ" (a FAILURE description echoing
// a password), next to 16 MiB lines that hold no match (with and without
// escapes), also through the process logger; lines of 4 KiB holding "+" (a
// video tool's "Opening" line with a form-encoded title, form-encoded text)
// with secrets that hold "+" (a base64 signature, a PAT), whose undone forms
// hold blanks that every "+" may stand for; and a video tool's line echoing
// a URL whose query value is 2000 or 8000 bytes of letters and digits, "+",
// "%20", "%2B", "%41", "a+" or backslashes, with the task's secrets of that
// URL (its query, the value, the value percent-decoded, other values that
// are secrets): the value last, before another parameter, between two
// others, twice, or as the password. Each case reports
// the microseconds per line and the peak memory a line takes (the line
// itself included), before, previous and after, and the ratios of the times.
// The searches run in alternating rounds; each keeps its fastest round, so
// that a busy machine disturbs the figures less.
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
#include "brevanta_protocol/utils/url_secrets.h"
#include "secret_mask_baseline.h"
#include "secret_mask_previous.h"
#include "support/text_form_escaped.h"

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

using BaselineSecretSet = secret_mask_baseline::SecretSet;
using PreviousSecretSet = secret_mask_previous::SecretSet;

// ---- Inputs.

// `n` secrets: mixed ones shaped as a runner's (hex PATs, keys, signatures,
// passwords), or random lower-case words of 8 to 31 letters; or (`own`)
// mixed ones that hold escapes of their own, as a URL's or a JSON text's
// secrets do (a base64 signature's "+" and "%2F", a form-encoded password,
// "\/", "\u00e9").
std::vector<std::string> make_secrets(int n, bool lower_case, bool own = false) {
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
      static const char* kOwnShapes[] = {"9f2c4e1a7b3d5f60a8c2e4b6d8f0a1c%d", "Zm9v+YmFy%%2FYmF6+cXV4%d%%3D",
                                         "Pa55+w0rd%%21x%d", "sig\\/ab\\/cd7Q2x9LmN%d", "k\\u00e9y-4pR8sT%d"};
      char buffer[96];
      std::snprintf(buffer, sizeof buffer, own ? kOwnShapes[i % 5] : kShapes[i % 5], i);
      secret = buffer;
    }
    secrets.push_back(std::move(secret));
  }
  return secrets;
}

// A log line of `size` bytes that holds none of the secrets: the work loop's
// words and numbers, repeated; with `escapes`, the escapes log text holds
// too (a URL-encoded query, a message's quoted text form, a Windows path).
std::string make_line(std::size_t size, bool escapes = false) {
  static const std::string kPlain =
      "Posting result for item task-3f9c2a7e41d84b0f-17 on worker 3: status SUCCESS, 3 outputs, 1834 bytes; "
      "request req-5e0b7c1a9d3f took 12.5 ms (queue 0.4 ms, model 11.8 ms) description: \"frame 42 of input "
      "in-7 at 00:00:08.400, 5 regions, concepts cat, dog, person\" ";
  static const std::string kEscaped =
      "GET https://storage.example.com/v/clip%2042.mp4?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=***"
      "%2F20210806%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20210806T101500Z&X-Amz-Expires=3600&"
      "response-content-disposition=inline%3B%20filename%3D%22clip.mp4%22 took 12.5 ms; status { code: FAILURE "
      "description: \"bad frame \\\"x\\\" at 00:00:08.400\\n\" details: \"caf\\303\\251 \\t 100% of "
      "C:\\\\models\\\\v2\" } ";
  return test_support::run_of(escapes ? kEscaped : kPlain, size);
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

void report(benchmark::State& state, const Measure& before, const Measure& previous, const Measure& after) {
  state.counters["before_us"] = before.seconds * 1e6;
  state.counters["previous_us"] = previous.seconds * 1e6;
  state.counters["after_us"] = after.seconds * 1e6;
  state.counters["time_after_to_before"] = after.seconds / before.seconds;
  state.counters["time_after_to_previous"] = after.seconds / previous.seconds;
  state.counters["before_peak_KiB"] = static_cast<double>(before.peak_bytes) / 1024.0;
  state.counters["previous_peak_KiB"] = static_cast<double>(previous.peak_bytes) / 1024.0;
  state.counters["after_peak_KiB"] = static_cast<double>(after.peak_bytes) / 1024.0;
}

// Arguments: line bytes, number of secrets, lower-case secrets (0/1, or 2:
// mixed secrets with escapes of their own), a line with escapes (0/1).
void BM_MaskLine(benchmark::State& state) {
  const std::string line = make_line(static_cast<std::size_t>(state.range(0)), state.range(3) != 0);
  const std::vector<std::string> secrets =
      make_secrets(static_cast<int>(state.range(1)), state.range(2) == 1, state.range(2) == 2);
  const BaselineSecretSet baseline(secrets);
  const PreviousSecretSet previous_set(secrets);
  const brevanta::SecretSet library(secrets);
  // Many short rounds: the fastest of them is a round no other job on the
  // machine interrupted.
  const int repeats = state.range(0) > 1000 ? 200 : 2000;
  Measure before;
  Measure previous;
  Measure after;
  for (auto _ : state) {
    for (int round = 0; round < 35; ++round) {
      keep_best(before, measure(baseline, line, repeats), round == 0);
      keep_best(previous, measure(previous_set, line, repeats), round == 0);
      keep_best(after, measure(library, line, repeats), round == 0);
    }
    if (before.masked_size != line.size() || after.masked_size != line.size()) state.SkipWithError("a mask hit");
  }
  report(state, before, previous, after);
}
BENCHMARK(BM_MaskLine)
    ->ArgNames({"bytes", "secrets", "lower", "escapes"})
    ->ArgsProduct({{100, 4096}, {0, 10, 100}, {0, 1}, {0, 1}})
    ->ArgsProduct({{100, 4096}, {10, 100}, {2}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A 16 MiB line of "Q" with the secret "QQQQ" (arg 1), or a 16 MiB line of
// log text with the same secret and no match (arg 0; arg 2: with escapes).
void BM_MaskSixteenMiB(benchmark::State& state) {
  constexpr std::size_t kSize = std::size_t{16} << 20;
  const std::string line = state.range(0) == 1 ? std::string(kSize, 'Q') : make_line(kSize, state.range(0) == 2);
  const std::vector<std::string> secrets = {"QQQQ"};
  const BaselineSecretSet baseline(secrets);
  const PreviousSecretSet previous_set(secrets);
  const brevanta::SecretSet library(secrets);
  Measure before;
  Measure previous;
  Measure after;
  for (auto _ : state) {
    // A line this long takes fresh pages each time, which a busy machine
    // makes slow at random: more rounds to find an undisturbed one.
    for (int round = 0; round < 21; ++round) {
      keep_best(before, measure(baseline, line, 1), round == 0);
      keep_best(previous, measure(previous_set, line, 1), round == 0);
      keep_best(after, measure(library, line, 1), round == 0);
    }
  }
  report(state, before, previous, after);
  state.counters["after_masked_bytes"] = static_cast<double>(after.masked_size);
}
BENCHMARK(BM_MaskSixteenMiB)->ArgName("line")->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

// Lines of 4 KiB that hold "+" where no secret stands, with secrets that
// hold "+": arg 0, a video tool's "Opening" line with a form-encoded title;
// arg 1, form-encoded text.
void BM_MaskPlusLine(benchmark::State& state) {
  static const std::string kOpening =
      "[hls @ 0x55d5c8a3f2c0] Opening 'https://cdn.example.com/v/master.m3u8?title=My+Holiday+Video+2024&"
      "album=Summer+at+the+Lake&by=Jane+Doe' for reading ";
  static const std::string kForm =
      "q=red+fox+jumps+over+the+lazy+dog&name=Jane+Doe&city=New+York&note=see+you+at+5+pm&x=1+2+3 ";
  const std::string& unit = state.range(0) == 0 ? kOpening : kForm;
  const std::string line = test_support::run_of(unit, 4096);
  const std::vector<std::string> secrets = {"Zm9v+YmFy/YmF6+cXV4dGhpcyBpcyBh+c2lnbmF0dXJl=",
                                            "9f2c4e1a+7b3d5f60a8c2e4b6d8f0a1c", "task-key-7Q2x9LmN4pR8sT"};
  const BaselineSecretSet baseline(secrets);
  const PreviousSecretSet previous_set(secrets);
  const brevanta::SecretSet library(secrets);
  Measure before;
  Measure previous;
  Measure after;
  for (auto _ : state) {
    for (int round = 0; round < 7; ++round) {
      keep_best(before, measure(baseline, line, 1000), round == 0);
      keep_best(previous, measure(previous_set, line, 1000), round == 0);
      keep_best(after, measure(library, line, 1000), round == 0);
    }
    if (after.masked_size != line.size()) state.SkipWithError("a mask hit");
  }
  report(state, before, previous, after);
}
BENCHMARK(BM_MaskPlusLine)->ArgName("form")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// A video tool's line echoing a URL that holds a value of `size` bytes of
// `unit`, masked with the task's secrets of that URL. Shapes: 0, the value
// last (`?sig=VALUE`); 1, before another parameter; 2, between two others;
// 3, twice; 4, as the password.
struct UrlEcho {
  std::string line;
  std::vector<std::string> secrets;
};

UrlEcho url_echo(const std::string& unit, std::size_t size, int shape) {
  const std::string v = test_support::run_of(unit, size);
  const std::string sig = "sig=q7Zx9w2Lm4pR8sT1vW3y";
  const std::string host = "https://videos.example.org/clip.mp4";
  std::string url;
  switch (shape) {
    case 0:
      url = "https://videos.example.com/v.ts?sig=" + v;
      return {"HTTP error 404 Not Found for " + url, brevanta_protocol::url_secret_pieces(url)};
    case 1:
      url = host + "?title=" + v + "&" + sig;
      break;
    case 2:
      url = host + "?lang=en&title=" + v + "&" + sig;
      break;
    case 3:
      url = host + "?title=" + v + "&desc=" + v + "&" + sig;
      break;
    default:
      url = "https://user:" + v + "@videos.example.org/clip.mp4?" + sig;
      break;
  }
  return {"[https @ 0x55ca512054c0] HTTP error 404 Not Found for " + url, brevanta_protocol::url_secret_pieces(url)};
}

// Args: the value's unit (0: letters and digits, then "+", "%20", "%2B",
// "%41", "a+", a backslash) and the URL's shape. Reports the library's time
// per line and peak memory at 2000 and 8000 bytes, how much 8000 bytes cost
// more than 2000 ("growth"; 4 is linear), and how much more than a value of
// letters and digits of 8000 bytes in the same shape ("to_letters"); and,
// for the value last, at 500 bytes, where the previous search still ends in
// seconds, the three searches side by side.
void BM_MaskUrlEcho(benchmark::State& state) {
  static const char* kUnits[] = {"a7Bc9dE2", "+", "%20", "%2B", "%41", "a+", "\\"};
  const std::string unit = kUnits[state.range(0)];
  const int shape = static_cast<int>(state.range(1));
  const UrlEcho letters = url_echo(kUnits[0], 8000, shape);
  const UrlEcho small = url_echo(unit, 500, shape);
  const UrlEcho shorter = url_echo(unit, 2000, shape);
  const UrlEcho longer = url_echo(unit, 8000, shape);
  const brevanta::SecretSet letters_set(letters.secrets);
  const brevanta::SecretSet small_set(small.secrets);
  const BaselineSecretSet small_baseline(small.secrets);
  const PreviousSecretSet small_previous(small.secrets);
  const brevanta::SecretSet shorter_set(shorter.secrets);
  const brevanta::SecretSet longer_set(longer.secrets);
  Measure to_letters;
  Measure before;
  Measure previous;
  Measure after;
  Measure after_2000;
  Measure after_8000;
  for (auto _ : state) {
    // More rounds than elsewhere: the lines of escapes take long enough for
    // a busy machine to interrupt most rounds.
    for (int round = 0; round < 9; ++round) {
      keep_best(to_letters, measure(letters_set, letters.line, 200), round == 0);
      if (round < 5 && shape == 0) {
        keep_best(before, measure(small_baseline, small.line, 1), round == 0);
        keep_best(previous, measure(small_previous, small.line, 1), round == 0);
      }
      keep_best(after, measure(small_set, small.line, 20), round == 0);
      keep_best(after_2000, measure(shorter_set, shorter.line, 40), round == 0);
      keep_best(after_8000, measure(longer_set, longer.line, 40), round == 0);
    }
    if (after_8000.masked_size >= longer.line.size()) state.SkipWithError("the value was not masked");
  }
  if (shape == 0) report(state, before, previous, after);
  state.counters["after_2000_us"] = after_2000.seconds * 1e6;
  state.counters["after_8000_us"] = after_8000.seconds * 1e6;
  state.counters["letters_8000_us"] = to_letters.seconds * 1e6;
  state.counters["growth_8000_to_2000"] = after_8000.seconds / after_2000.seconds;
  state.counters["after_8000_to_letters"] = after_8000.seconds / to_letters.seconds;
  state.counters["after_8000_peak_KiB"] = static_cast<double>(after_8000.peak_bytes) / 1024.0;
}
BENCHMARK(BM_MaskUrlEcho)
    ->ArgNames({"unit", "shape"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, 6, 1), benchmark::CreateDenseRange(0, 4, 1)})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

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
