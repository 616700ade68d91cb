// The secrets one auto-annotation task knows of, and masking them in its log
// lines.
//
// A task's video URL may carry a password in its user-info and a signature
// in its query (see url_secrets.h), and its authorization value is a key.
// `ffprobe` and `ffmpeg` print them back in forms that generic URL masking
// cannot tell apart from other text. The task knows its own URL, so it masks
// every occurrence of each secret piece in any text, whatever surrounds it.
// While the task lives it also registers the pieces with the process logger
// (`brevanta::logging::LogSecrets`), so that the runner's lines about it and
// every other line of the process hide them too.
//
// Pieces shorter than `brevanta::logging::kMinLogSecretLength` bytes (a query
// "?1", a two-letter password) are not secrets worth the name; they are not
// masked on their own, so that they do not hide every number that holds
// them. They stay hidden where a longer piece holds them (the whole
// user-info, the whole query) and where URL masking applies.
//
// `TaskSecrets` is immutable after construction and may be used from any
// number of threads at once. `MaskingLogger` passes every line of a task
// through its secrets' masking on the way to the wrapped logger (which may be
// one that model code put in place of the process logger); it is as
// thread-safe as that logger, and holds the logger and the secrets by
// reference (both must outlive it).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brevanta/api/service.pb.h"
#include "brevanta/utils/logging.h"
#include "brevanta/utils/secret_set.h"

namespace brevanta_protocol {

class TaskSecrets {
 public:
  // What replaces each occurrence of a secret.
  static constexpr std::string_view kMask = "***";

  // The secret pieces of `video_url` (`url_secret_pieces`) and
  // `authorization_value`, each at least `kMinLogSecretLength` bytes long.
  TaskSecrets(std::string_view video_url, std::string_view authorization_value);
  // The secrets of a task's request: the video URL of its first input (if
  // any) and its authorization value.
  explicit TaskSecrets(const brevanta::api::AutoAnnotationRequest& request);

  // `text` with every occurrence of every secret piece hidden: each run of
  // bytes that occurrences cover (they may overlap) becomes one "***".
  std::string mask(std::string_view text) const;

  // The pieces, longest first, each once.
  const std::vector<std::string>& pieces() const { return pieces_; }
  // The length of the longest piece (0 without any).
  std::size_t longest() const { return pieces_.empty() ? 0 : pieces_.front().size(); }

 private:
  std::vector<std::string> pieces_;
  brevanta::SecretSet set_;  // the pieces, prepared for masking
};

class MaskingLogger final : public brevanta::logging::LoggerLike {
 public:
  // `also` (may be empty) masks what the task's own secrets do not: the
  // runner's credential, which the platform may echo in the task's id.
  MaskingLogger(brevanta::logging::LoggerLike& logger, const TaskSecrets& secrets,
                std::function<std::string(std::string)> also = {})
      : logger_(logger), secrets_(secrets), also_(std::move(also)) {}

  MaskingLogger(const MaskingLogger&) = delete;
  MaskingLogger& operator=(const MaskingLogger&) = delete;

  bool is_enabled_for(brevanta::logging::Level level) const override { return logger_.is_enabled_for(level); }
  // Masks the message, with the current exception's text appended first
  // when `exc_info` asks for it (so the exception's text is masked too).
  void emit(brevanta::logging::Level level, std::string message,
            const brevanta::logging::LogOptions& options) noexcept override;

 private:
  brevanta::logging::LoggerLike& logger_;
  const TaskSecrets& secrets_;
  const std::function<std::string(std::string)> also_;
};

}  // namespace brevanta_protocol
