// A fixed set of secrets to hide in texts (stand-in client library).
//
// `mask` replaces every occurrence of every secret by "***"; occurrences
// that overlap or touch become one "***", so no part of a secret is left
// where two of them meet (a PAT that begins a session token).
//
// Every form a line may carry a secret in is hidden, not only the bytes as
// registered: a message's text form escapes quotes, backslashes and bytes
// outside printable ASCII ("\'", "\\", "\303\251", "\xe9"), and a URL or a
// platform's echo may percent-encode any byte, in either letter case ("%5c"
// for "%5C"). So each text is also read with such escapes undone (up to
// `kUnescapeLevels` times over, for a text form quoted in another), and a
// secret found there hides the escaped bytes it was read from. A secret is
// also looked for with its own escapes undone (a query's "%2A" echoed as
// "*"), when that form is still at least `logging::kMinLogSecretLength`
// bytes long. What is undone: a backslash before a quote, a backslash, "?", "n",
// "r" or "t"; a backslash and one to three octal digits; "\x" and one or two
// hex digits; "%" and two hex digits. A text without "\" or "%" is read once.
//
// Cost: linear in the text, in time and in memory, whatever the text and
// the secrets (a text made to nearly hold a secret at every byte costs up to
// that secret's length per byte, compared a machine word at a time; a text
// that holds it overlapping itself does not). Each secret is looked for by the byte of it that is rarest in
// log text (an upper-case letter or a sign before a digit, a digit before a
// lower-case letter, a rare letter before a common one), so that a text
// without the secret costs one fast scan per secret. Occurrences are merged
// as they are found, into one bit per byte of the text; a run of occurrences
// of a secret that repeats (a password "QQQQ" in a line of "Q"s) is followed
// by comparing the text with itself, a machine word at a time. The memory a
// line takes beyond its own text is an eighth of its size (and the unescaped
// copies when it holds escapes), plus the masked line.
//
// Immutable after construction: safe to use from any number of threads.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace brevanta {

class SecretSet {
 public:
  // How many times over escapes are undone in a text.
  static constexpr int kUnescapeLevels = 3;

  // No secret: `mask` returns its text unchanged.
  SecretSet() = default;
  // The non-empty strings of `secrets`, each once.
  explicit SecretSet(std::vector<std::string> secrets);
  // The secrets of both sets, as one set: a text that both apply to is
  // masked once with it. Masked with one set and then the other, a secret
  // of the first inside one of the second would hide part of it, and the
  // second would no longer find (nor hide) the rest.
  static SecretSet united(const SecretSet& a, const SecretSet& b);

  // `text` with every occurrence of every secret hidden, in any of the forms
  // described above.
  std::string mask(std::string text) const;

  bool empty() const { return secrets_.empty(); }
  // The secrets, sorted, each once.
  const std::vector<std::string>& secrets() const { return secrets_; }
  // The length of the longest secret (0 without any).
  std::size_t longest() const { return longest_; }

  // One secret prepared for the search (an implementation detail).
  struct Needle {
    std::string text;
    std::size_t anchor = 0;  // the index of the byte it is looked for by
    std::size_t period = 0;  // its smallest period (its length when it does not repeat)
  };

 private:
  std::vector<std::string> secrets_;
  std::size_t longest_ = 0;
  std::vector<Needle> needles_;  // the secrets, and those whose escapes undo to another text also in that form
};

}  // namespace brevanta
