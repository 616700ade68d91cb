// The video probe's JSON reader: see targets.h.
#include <string>
#include <string_view>

#include "brevanta/utils/logging.h"
#include "brevanta_protocol/utils/video_metadata.h"
#include "fuzz/targets.h"
#include "runtime/errors.h"

namespace brevanta_fuzz {
namespace {

// Formats every line, as a real logger would, and drops it.
class NullLogger : public brevanta::logging::LoggerLike {
 public:
  bool is_enabled_for(brevanta::logging::Level) const override { return true; }
  void emit(brevanta::logging::Level, std::string message, const brevanta::logging::LogOptions&) noexcept override {
    bytes_ += message.size();
  }

 private:
  std::size_t bytes_ = 0;
};

}  // namespace

int fuzz_ffprobe_json(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  NullLogger logger;
  // Anything but the library's own error types escapes and ends the run.
  try {
    const auto metadata = brevanta_protocol::VideoMetadata::from_ffprobe_output(output, logger);
    const std::string text = metadata.to_string();
    check(text.rfind("[format_name: ", 0) == 0, "record text form");
    check(metadata.width() >= 0 && metadata.height() >= 0, "negative size");
    check(metadata.highest_resolution_stream_index() >= 0, "negative stream index");
  } catch (const runtime::Error&) {
  }
  try {
    const std::string log = brevanta_protocol::_format_ffprobe_output_log(output);
    check(log.size() <= output.size() + 64, "log form longer than the output");
  } catch (const runtime::InvalidArgumentError&) {
  }
  return 0;
}

}  // namespace brevanta_fuzz
