#include "brevanta_protocol/output_truncation.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "brevanta_protocol/utils/constants.h"

namespace brevanta_protocol {

namespace {

using brevanta::api::StatusCode;

// Text values of this many bytes or fewer are never cut.
constexpr std::int64_t kMinCutBytes = 1000;
// A cut value keeps at least this many characters.
constexpr std::int64_t kKeptFloor = 100;

// The size the estimate is brought down to: 95 percent of the limit.
const std::int64_t kTargetSize = static_cast<std::int64_t>(static_cast<double>(MAX_RUNNER_RESPONSE_SIZE) * 0.95);

// Byte length of the first `chars` UTF-8 characters of `text` (all of it when
// it has no more). A character starts at every byte that is not a
// continuation byte (10xxxxxx), so the cut never splits one.
std::size_t prefix_bytes(std::string_view text, std::int64_t chars) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t pos = 0;
  std::int64_t seen = 0;  // characters started before `pos`
  // Whole 8-byte words whose characters all lie within the prefix.
  while (pos + 8 <= size) {
    std::uint64_t word;
    std::memcpy(&word, data + pos, sizeof word);
    std::int64_t starts = 8;
    if ((word & kHighBits) != 0) {
      // The high bit of each continuation byte: bit 7 set, bit 6 clear.
      std::uint64_t continuation = word & ~(word << 1) & kHighBits;
      // One bit per byte; the multiply adds them up in the top byte (a
      // portable population count of at most 8).
      starts -= static_cast<std::int64_t>(((continuation >> 7) * 0x0101010101010101ULL) >> 56);
    }
    if (seen + starts > chars) break;
    seen += starts;
    pos += 8;
  }
  for (; pos < size; ++pos) {
    bool starts_char = (static_cast<unsigned char>(data[pos]) & 0xC0) != 0x80;
    if (starts_char) {
      if (seen == chars) return pos;
      ++seen;
    }
  }
  return size;
}

// Cuts `value` (more than kMinCutBytes bytes) to its proportional share of the
// remaining excess and adjusts the estimate by the change in size. The
// string's storage is reused, never copied.
void cut_text(std::string& value, std::int64_t& current_size) {
  const auto old_size = static_cast<std::int64_t>(value.size());
  const double ratio = static_cast<double>(kTargetSize) / static_cast<double>(current_size);
  const auto proportional = static_cast<std::int64_t>((static_cast<double>(old_size) * ratio) * 0.9);
  const std::int64_t new_size = std::max(kKeptFloor, proportional);
  value.resize(prefix_bytes(value, new_size));
  value.append(kTruncationSuffix);
  current_size -= old_size - static_cast<std::int64_t>(value.size());
}

// Clears one binary payload when non-empty; returns whether it did.
template <typename Payload>
bool clear_payload(Payload& payload, std::int64_t& current_size, brevanta::logging::LoggerLike& logger,
                   const char* message) {
  if (payload.base64().empty()) return false;
  current_size -= static_cast<std::int64_t>(payload.base64().size());
  // Assigning an empty string frees the payload's storage at once (clearing
  // would keep it allocated until the message is destroyed).
  payload.set_base64(std::string());
  logger.warning(message);
  return true;
}

}  // namespace

bool truncate_runner_item_output(brevanta::api::RunnerItemOutput& result, brevanta::logging::LoggerLike& logger) {
  ensure_library_loaded();
  if (!result.has_multi_output_response()) return false;
  const auto original_size = static_cast<std::int64_t>(result.ByteSizeLong());
  if (original_size <= MAX_RUNNER_RESPONSE_SIZE) return false;

  logger.warning("Runner response size (%d bytes) exceeds maximum allowed size (%d bytes). Truncating data to fit.",
                 original_size, MAX_RUNNER_RESPONSE_SIZE);
  std::int64_t current_size = original_size;
  auto* response = result.mutable_multi_output_response();

  for (auto& output : *response->mutable_outputs()) {
    if (current_size <= kTargetSize) break;
    if (!output.has_data()) continue;
    auto* data = output.mutable_data();

    if (data->has_text() && static_cast<std::int64_t>(data->text().raw().size()) > kMinCutBytes) {
      cut_text(*data->mutable_text()->mutable_raw(), current_size);
    }

    for (auto& part : *data->mutable_parts()) {
      if (current_size <= kTargetSize) break;
      if (!part.has_data() || static_cast<std::int64_t>(part.data().string_value().size()) <= kMinCutBytes) continue;
      cut_text(*part.mutable_data()->mutable_string_value(), current_size);
    }

    // Every visited output loses its payloads, also when the text cut above
    // already brought the estimate under the target.
    bool binary_cleared = false;
    if (data->has_image()) {
      binary_cleared |= clear_payload(*data->mutable_image(), current_size, logger,
                                      "Cleared image.base64 due to size limit");
    }
    if (data->has_audio()) {
      binary_cleared |= clear_payload(*data->mutable_audio(), current_size, logger,
                                      "Cleared audio.base64 due to size limit");
    }
    if (data->has_video()) {
      binary_cleared |= clear_payload(*data->mutable_video(), current_size, logger,
                                      "Cleared video.base64 due to size limit");
    }
    if (binary_cleared) {
      auto* status = output.mutable_status();
      status->set_code(StatusCode::FAILURE);
      status->set_description("Binary data cleared due to size limit");
      status->set_details("Image/audio/video data was removed because response exceeded size limit");
    }
  }

  const std::int64_t final_size_approx = current_size;
  std::string details =
      fmt::format("Original size: {} bytes, truncated to approx: {} bytes", original_size, final_size_approx);
  auto* status = response->mutable_status();
  if (status->code() == StatusCode::SUCCESS || status->code() == StatusCode::STATUS_CODE_UNSPECIFIED) {
    status->set_code(StatusCode::SUCCESS);
    status->set_description("Success (output truncated to fit size limit)");
    status->set_details(std::move(details));
  } else {
    // A failure the model reported must not be turned into a success; it only
    // learns that the output was cut as well.
    status->set_details(status->details().empty() ? details : status->details() + "; " + details);
  }
  logger.info("Successfully truncated response from %d to approx %d bytes", original_size, final_size_approx);
  return true;
}

}  // namespace brevanta_protocol
