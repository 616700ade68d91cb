#include "brevanta_protocol/auto_annotation_task/task_secrets.h"

#include <algorithm>

#include "brevanta/utils/log_secrets.h"
#include "brevanta_protocol/utils/url_secrets.h"

namespace brevanta_protocol {

TaskSecrets::TaskSecrets(std::string_view video_url, std::string_view authorization_value)
    : pieces_(url_secret_pieces(video_url)) {
  if (authorization_value.size() >= brevanta::logging::kMinLogSecretLength) {
    pieces_.emplace_back(authorization_value);
  }
  std::sort(pieces_.begin(), pieces_.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  pieces_.erase(std::unique(pieces_.begin(), pieces_.end()), pieces_.end());
  set_ = brevanta::SecretSet(pieces_);
}

namespace {

std::string_view video_url_of(const brevanta::api::AutoAnnotationRequest& request) {
  const auto& inputs = request.post_model_outputs_request().inputs();
  return inputs.empty() ? std::string_view() : std::string_view(inputs.Get(0).data().video().url());
}

}  // namespace

TaskSecrets::TaskSecrets(const brevanta::api::AutoAnnotationRequest& request)
    : TaskSecrets(video_url_of(request), request.authorization_value()) {}

std::string TaskSecrets::mask(std::string_view text) const {
  // Pieces may overlap in the text (a password that holds a "?" is part of
  // both the user-info and what follows the "?"): each run of text that
  // occurrences cover becomes one mask.
  return set_.mask(std::string(text));
}

void MaskingLogger::emit(brevanta::logging::Level level, std::string message,
                         const brevanta::logging::LogOptions& options) noexcept {
  try {
    brevanta::logging::LogOptions passed = options;
    if (options.exc_info) {
      message += brevanta::logging::current_exception_text();
      passed.exc_info = false;
    }
    std::string masked = secrets_.mask(message);
    if (also_) masked = also_(std::move(masked));
    logger_.emit(level, std::move(masked), passed);
  } catch (...) {
    // Out of memory while masking: the line is dropped rather than written
    // unmasked.
  }
}

}  // namespace brevanta_protocol
