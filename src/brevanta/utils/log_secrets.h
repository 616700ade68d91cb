// Secrets that the process logger hides in every line (stand-in client
// library, see logging.h).
//
// A platform may echo a credential in any text it sends (an item id, a task
// id, a concept id, an error), and model code may quote such text in its own
// lines or exceptions. Rather than masking each log call, whatever holds a
// secret registers it here for as long as the secret is in use: a client its
// credential (while the client lives), a running auto-annotation task its
// URL's credentials and its key. The process logger then replaces every
// occurrence of every registered secret by "***" in each line it writes
// (the message, the exception text that `exc_info` appends and the thread's
// logging context) before any sink sees the line, in every form the line may
// carry it (escaped or percent-encoded, see secret_set.h). Occurrences that
// overlap or touch become one "***".
//
// Registrations are counted: the same secret registered by two holders (two
// runners with one PAT, two tasks whose URLs share a password) stays masked
// until both registrations are gone.
//
// Secrets shorter than `kMinLogSecretLength` bytes are not registered: a
// one- to three-byte "secret" (a URL query "?1", a tiny password) protects
// nothing, and hiding it everywhere would mask every number that holds it.
//
// The same rule holds on every path that masks a credential (a client's own
// masking, `mask_log_secrets`): a secret shorter than that is never masked.
//
// Cost: linear in the line (see secret_set.h); a line with no registered
// secret pays one fast scan per registered secret; registering or removing
// rebuilds the (small) list.
//
// Thread-safety: every function may be called from any thread, also while
// other threads log. A registration that has returned is applied to every
// line whose log call starts afterwards.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brevanta {
class SecretSet;
}  // namespace brevanta

namespace brevanta::logging {

// The shortest secret the process logger masks, in bytes.
inline constexpr std::size_t kMinLogSecretLength = 4;

// A registration of secrets with the process logger; removes exactly what it
// added when destroyed. Movable, not copyable.
class LogSecrets {
 public:
  // Registers nothing.
  LogSecrets() = default;
  // Registers each of `secrets` (duplicates once; empty and shorter than
  // `kMinLogSecretLength` ones are left out).
  explicit LogSecrets(const std::vector<std::string>& secrets);
  ~LogSecrets();

  LogSecrets(LogSecrets&& other) noexcept;
  LogSecrets& operator=(LogSecrets&& other) noexcept;
  LogSecrets(const LogSecrets&) = delete;
  LogSecrets& operator=(const LogSecrets&) = delete;

  // What this registration added, sorted, each once.
  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  std::vector<std::string> secrets_;
};

// `text` with every registered secret hidden, as the process logger hides
// them. For texts that leave the process another way (an error's text, a
// dump to standard output) and that may quote what the platform sent.
std::string mask_log_secrets(std::string text);

// The secrets registered now, as the process logger masks with them (null
// when none). Every change of the registrations publishes a new set, so a
// holder may keep what it derives from one (its union with other secrets,
// united_log_secrets.h) for as long as the same set is published.
std::shared_ptr<const SecretSet> log_secret_set();

// The length of the longest secret registered now (0 without any). A reader
// that must cut a text before it is masked keeps this much more of it (times
// `kLongestEscapedForm`, for escaped forms), so that no secret is cut in two.
std::size_t longest_log_secret();

// How many bytes one byte of a secret may take in its longest form that the
// masking finds: one level of escaping writes a byte in at most 6 bytes (the
// JSON escape "\u00e9"), and escapes nest up to `SecretSet::kUnescapeLevels`
// (3) levels, each writing every byte of the level below in at most 6:
// 6 * 6 * 6.
inline constexpr std::size_t kLongestEscapedForm = 216;

}  // namespace brevanta::logging
