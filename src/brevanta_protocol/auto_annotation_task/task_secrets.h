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
// A text of the task (its lines, its children's messages, its failure's
// details) may also hold a secret that the process registered (the runner's
// credential, which the platform may echo in the task's id): such a text is
// masked once with the union of both (`mask_with_log_secrets`), never with
// one set and then the other (see united_log_secrets.h).
//
// Pieces shorter than `brevanta::logging::kMinLogSecretLength` bytes (a query
// "?1", a two-letter password) are not secrets worth the name; they are not
// masked on their own, so that they do not hide every number that holds
// them. They stay hidden where a longer piece holds them (the whole
// user-info, the whole query) and where URL masking applies.
//
// `TaskSecrets` may be used from any number of threads at once (it caches
// the union with the registered secrets under a leaf lock). `MaskingLogger`
// passes every line of a task through that union's masking on the way to the
// wrapped logger (which may be one that model code put in place of the
// process logger); it is as thread-safe as that logger, and holds the logger
// and the secrets by reference (both must outlive it).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brevanta/api/service.pb.h"
#include "brevanta/utils/logging.h"
#include "brevanta/utils/secret_set.h"
#include "brevanta/utils/united_log_secrets.h"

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

  TaskSecrets(const TaskSecrets&) = delete;
  TaskSecrets& operator=(const TaskSecrets&) = delete;

  // `text` with every occurrence of every secret piece hidden: each run of
  // bytes that occurrences cover (they may overlap) becomes one "***".
  std::string mask(std::string_view text) const;
  // `text` with every secret piece and every secret registered with the
  // process logger hidden, in one pass with their union.
  std::string mask_with_log_secrets(std::string_view text) const;
  // As `mask_with_log_secrets`, for a line on its way to the process logger:
  // notes in `options` what it was masked with, so that it is not masked again.
  std::string mask_for_log(std::string_view text, brevanta::logging::LogOptions& options) const;
  // The length of the longest secret `mask_with_log_secrets` hides now.
  std::size_t longest_with_log_secrets() const { return secrets_.longest(); }

  // The pieces, longest first, each once.
  const std::vector<std::string>& pieces() const { return pieces_; }
  // The length of the longest piece (0 without any).
  std::size_t longest() const { return pieces_.empty() ? 0 : pieces_.front().size(); }

 private:
  std::vector<std::string> pieces_;
  brevanta::logging::UnitedLogSecrets secrets_;  // the pieces, prepared for masking
};

class MaskingLogger final : public brevanta::logging::LoggerLike {
 public:
  // Masks with `secrets` united with every secret registered with the
  // process logger (the runner's credential among them).
  MaskingLogger(brevanta::logging::LoggerLike& logger, const TaskSecrets& secrets)
      : logger_(logger), secrets_(secrets) {}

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
};

}  // namespace brevanta_protocol
