#include "brevanta_protocol/auto_annotation_task/task_secrets.h"

#include <algorithm>

#include "brevanta/utils/log_secrets.h"
#include "brevanta_protocol/utils/url_secrets.h"

namespace brevanta_protocol {

namespace {

// The secret pieces of a task, longest first, each once.
std::vector<std::string> task_pieces(std::string_view video_url, std::string_view authorization_value) {
  std::vector<std::string> pieces = url_secret_pieces(video_url);
  if (authorization_value.size() >= brevanta::logging::kMinLogSecretLength) {
    pieces.emplace_back(authorization_value);
  }
  std::sort(pieces.begin(), pieces.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  return pieces;
}

std::string_view video_url_of(const brevanta::api::AutoAnnotationRequest& request) {
  const auto& inputs = request.post_model_outputs_request().inputs();
  return inputs.empty() ? std::string_view() : std::string_view(inputs.Get(0).data().video().url());
}

}  // namespace

TaskSecrets::TaskSecrets(std::string_view video_url, std::string_view authorization_value)
    : pieces_(task_pieces(video_url, authorization_value)), secrets_(brevanta::SecretSet(pieces_)) {}

TaskSecrets::TaskSecrets(const brevanta::api::AutoAnnotationRequest& request)
    : TaskSecrets(video_url_of(request), request.authorization_value()) {}

std::string TaskSecrets::mask(std::string_view text) const {
  // Pieces may overlap in the text (a password that holds a "?" is part of
  // both the user-info and what follows the "?"): each run of text that
  // occurrences cover becomes one mask.
  return secrets_.own().mask(std::string(text));
}

std::string TaskSecrets::mask_with_log_secrets(std::string_view text) const {
  return secrets_.mask(std::string(text));
}

std::string TaskSecrets::mask_for_log(std::string_view text, brevanta::logging::LogOptions& options) const {
  return secrets_.mask_for_log(std::string(text), options);
}

void MaskingLogger::emit(brevanta::logging::Level level, std::string message,
                         const brevanta::logging::LogOptions& options) noexcept {
  try {
    brevanta::logging::LogOptions passed = options;
    if (options.exc_info) {
      message += brevanta::logging::current_exception_text();
      passed.exc_info = false;
    }
    std::string masked = secrets_.mask_for_log(message, passed);
    logger_.emit(level, std::move(masked), passed);
  } catch (...) {
    // Out of memory while masking: the line is dropped rather than written
    // unmasked.
  }
}

}  // namespace brevanta_protocol
