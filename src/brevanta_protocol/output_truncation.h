// Cutting an oversized runner item output down to the response limit.
//
// A `RunnerItemOutput` whose serialised size exceeds MAX_RUNNER_RESPONSE_SIZE
// is shrunk in place, output by output, until a running estimate of its size
// falls to 95 percent of the limit: long text values (`data.text.raw` and each
// part's `data.string_value`, when over 1000 bytes) are cut to a prefix
// followed by a marker, and image, audio and video `base64` payloads of every
// visited output are cleared. The model's partial output therefore reaches the
// platform instead of an error.
//
// The message is measured once; afterwards the size is tracked arithmetically
// (field tags and length prefixes are not accounted for), so the result can
// still exceed the limit, for example when the size lies in values that are
// never cut. The caller posts it in that state.
//
// Text is cut on UTF-8 character boundaries: the kept length counts
// characters, never bytes, and never splits one.
//
// Thread-safety: stateless; concurrent calls on different messages are safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "brevanta/api/service.pb.h"
#include "brevanta/utils/logging.h"

namespace brevanta_protocol {

// The largest serialised runner item output, in bytes, posted unchanged.
inline constexpr std::int64_t MAX_RUNNER_RESPONSE_SIZE = 134217728;  // 128 MiB

// Appended to every value that is cut.
inline constexpr std::string_view kTruncationSuffix = "\n\n[TRUNCATED - output exceeded size limit]";

// Shrinks `result` in place when its serialised size exceeds
// MAX_RUNNER_RESPONSE_SIZE. Returns false, leaving the message alone and
// logging nothing, when it has no `multi_output_response` or is within the
// limit; true whenever the limit was exceeded, also when nothing could be cut.
//
// When truncating, the response status gets the description "Success (output
// truncated to fit size limit)" and details "Original size: N bytes, truncated
// to approx: M bytes". Its code becomes SUCCESS only when it was SUCCESS or
// unset before: a failure the model reported keeps its code and description,
// and the truncation details are appended to its own. Each output that lost a
// binary payload is marked FAILURE ("Binary data cleared due to size limit").
//
// Logs through `logger` at warning (the size exceeded, each payload cleared)
// and info (the result). Errors of the message library pass to the caller with
// the changes made so far left in the message.
bool truncate_runner_item_output(brevanta::api::RunnerItemOutput& result,
                                 brevanta::logging::LoggerLike& logger = brevanta::logging::logger());

}  // namespace brevanta_protocol
