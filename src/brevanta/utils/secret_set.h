// A fixed set of secrets to hide in texts (stand-in client library).
//
// `mask` replaces every occurrence of every secret by "***"; occurrences
// that overlap or touch become one "***", so no part of a secret is left
// where two of them meet (a PAT that begins a session token). The search for
// each secret is prepared once, when the set is built: each secret is looked
// for by the byte of it that is rarest in log text (an upper-case letter or a
// sign before a digit, a digit before a lower-case letter), so that a text
// without the secret costs one fast scan per secret.
//
// Immutable after construction: safe to use from any number of threads.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace brevanta {

class SecretSet {
 public:
  // No secret: `mask` returns its text unchanged.
  SecretSet() = default;
  // The non-empty strings of `secrets`, each once.
  explicit SecretSet(std::vector<std::string> secrets);

  // `text` with every occurrence of every secret hidden.
  std::string mask(std::string text) const;

  bool empty() const { return secrets_.empty(); }
  // The secrets, sorted, each once.
  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  std::vector<std::string> secrets_;
  std::vector<std::size_t> anchors_;  // per secret: the index of the byte it is looked for by
};

}  // namespace brevanta
