// Cost of truncating a ~200 MiB runner output, next to the cost of
// serialising the same message once (which the runner pays anyway to send it).
// Truncation should be a fraction of one serialisation: it measures the
// message once and rewrites fields in place.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "brevanta_protocol/output_truncation.h"

namespace {

using brevanta::api::RunnerItemOutput;
using brevanta::logging::Level;
using brevanta::logging::LogOptions;
using brevanta::logging::LoggerLike;

constexpr std::size_t kPayloadBytes = 200u << 20;

// Keeps log output out of the measurement.
class NullLogger final : public LoggerLike {
 public:
  bool is_enabled_for(Level) const override { return false; }
  void emit(Level, std::string, const LogOptions&) noexcept override {}
};

std::string repeated(std::string_view block, std::size_t n) {
  std::string s(block);
  while (s.size() < n) s.append(s);
  s.resize(n);
  return s;
}

const std::string& ascii_text() {
  static const std::string text = repeated("abcdefghijklmnopqrstuvwxyz", kPayloadBytes);
  return text;
}
// Mostly ASCII with a three-byte euro sign in every 16 characters: the cut
// lands inside the text and the character count matters.
const std::string& mixed_text() {
  static const std::string text = repeated("abcdefghijklmno\xE2\x82\xAC", kPayloadBytes);
  return text;
}
// Mostly multi-byte (four characters in ten bytes): fewer characters than the
// kept length, so the whole text is kept and grows by the marker, which costs
// one reallocation of the value.
const std::string& multibyte_text() {
  static const std::string text = repeated("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC" "a", kPayloadBytes);
  return text;
}

RunnerItemOutput text_message(const std::string& text) {
  RunnerItemOutput r;
  auto* data = r.mutable_multi_output_response()->add_outputs()->mutable_data();
  data->mutable_text()->set_raw(text);
  return r;
}

RunnerItemOutput image_message() {
  RunnerItemOutput r;
  auto* data = r.mutable_multi_output_response()->add_outputs()->mutable_data();
  data->mutable_image()->set_base64(ascii_text());
  return r;
}

template <RunnerItemOutput (*Make)()>
void BM_Truncate(benchmark::State& state) {
  NullLogger logger;
  for (auto _ : state) {
    state.PauseTiming();
    RunnerItemOutput r = Make();
    state.ResumeTiming();
    bool truncated = brevanta_protocol::truncate_runner_item_output(r, logger);
    benchmark::DoNotOptimize(truncated);
    state.PauseTiming();
    r.Clear();  // frees the payload outside the measurement
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadBytes));
}

RunnerItemOutput make_ascii() { return text_message(ascii_text()); }
RunnerItemOutput make_mixed() { return text_message(mixed_text()); }
RunnerItemOutput make_multibyte() { return text_message(multibyte_text()); }

void BM_SerializeOnce(benchmark::State& state) {
  RunnerItemOutput r = make_ascii();
  for (auto _ : state) {
    std::string wire;
    r.SerializeToString(&wire);
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadBytes));
}

BENCHMARK(BM_SerializeOnce)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Truncate<make_ascii>)->Name("BM_TruncateAsciiText")->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Truncate<make_mixed>)->Name("BM_TruncateMixedText")->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Truncate<make_multibyte>)
    ->Name("BM_TruncateMultibyteText")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_Truncate<image_message>)->Name("BM_TruncateImagePayload")->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
