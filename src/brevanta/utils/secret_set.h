// A fixed set of secrets to hide in texts (stand-in client library).
//
// `mask` replaces every occurrence of every secret by "***"; occurrences
// that overlap or touch become one "***", so no part of a secret is left
// where two of them meet (a PAT that begins a session token). The bytes
// hidden are exactly those of the occurrence, in whatever form it stands
// (but for the long repeating secrets below).
//
// Forms. A line may carry a secret escaped: a message's text form escapes
// quotes, backslashes and bytes outside printable ASCII, a URL or a
// platform's echo percent-encodes, a JSON body writes "\u00e9", and any of
// these may be quoted in another. So an occurrence is any text in which each
// byte of the secret stands as itself or as an escape that yields it, nested
// up to `kUnescapeLevels` times (a level-k form of a byte is a level-(k-1)
// form of each byte of one escape of it: "%5C303" and "\\303" both stand for
// the byte 0303), each byte on its own (levels mix within one occurrence).
// The escapes: a backslash before a quote, a backslash, "?", "n", "r", "t" or
// "/"; a backslash and one to three octal digits (above "\377" the low byte:
// "\777" is 0377, as a C compiler reads it); "\x" and one or two hex digits;
// "%" and two hex digits; "\u" and four hex digits for a code point, whose
// UTF-8 bytes are bytes of the secret (a pair of them, "\uD83D\uDE00", beyond
// the basic plane); "+" for a blank. Hex digits in either case. An
// occurrence is found wherever it starts, whatever the bytes before and after
// it are ("100%" before "%41b" does not hide it). A secret is also looked for
// with its own escapes undone, at up to `kUnescapeLevels` levels: a query's
// "%2A" echoed as "*", a signature's "Zm9v+YmFy" echoed form-decoded as
// "Zm9v YmFy", "p\u00e9ss" as "p\xc3\xa9ss", "a\/b" as "a/b". Each escape is
// read as a decoder reads it, the longest ("\101" and not "\10" before "1").
// An echo that undid some kinds of escape and kept others is found too: the
// escapes it keeps are forms of what they stand for, and "+" stands for a
// blank; each level may be undone by either kind of decoder ("%2B%2541"
// form-decoded is "+%41", then path-decoded "+A", whose "+" is kept). A form undone is looked for when it is still at least
// `logging::kMinLogSecretLength` bytes long.
//
// Long repeating secrets. A secret that repeats ("++++", "%20%20", a run of
// backslashes) echoed in a run of its escapes reads as it in a great many
// ways at once; past 32 readings alive at one escape byte (8 for a secret
// longer than 64 bytes) the search follows it over the run instead, and
// hides the whole run when a path through it reads the secret's length
// (escaped_search.h). For such a secret echoed in such a run that hides what
// the occurrences cover; a run that reads in part as the secret and in part
// not may lose more of itself. A secret of up to 32 bytes is followed so only
// when thousands of its readings wait ahead at once, which takes a text of
// escapes nested deep: elsewhere its occurrences are hidden exactly.
//
// Cost: for a fixed set of secrets, time linear in the text and memory linear
// in the text and the secrets, whatever both hold. A text that holds no "\",
// "%" (nor "+" when a secret holds a blank) costs one fast scan per secret (a
// machine word at a time, by the secret's rarest byte; a run of a secret that
// repeats, "QQQQ" in a line of "Q"s, is followed by comparing the text with
// itself; what a compare of a long secret found equal is not compared
// again), as does most log text: its escapes are few, most read alike at
// every level, and each is followed only for the secrets that hold a byte it
// stands for. The worst texts are made of escapes that nest; where they
// repeat, each escape byte's readings are those of the byte a period before.
// Memory beyond the text: an eighth of its size at most, the secrets'
// readings waiting ahead (at most a few thousand each), and per thread that
// masks a window of readings and a ring of buckets (some hundreds of KiB,
// kept for its next text).
//
// Immutable after construction: safe to use from any number of threads.
// Copies share their prepared search.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevanta {

class SecretSet {
 public:
  // How many times over an escape may be escaped again.
  static constexpr int kUnescapeLevels = 3;
  // The most bytes a form of one byte of a secret may take: its longest
  // escape ("\u00XX") is 6 bytes, each of which may take 6 again, three
  // levels deep (6 * 6 * 6). A form of an m-byte secret is at most
  // m * kLongestFormPerByte bytes long; a reader that cuts a text before it
  // is masked keeps that much past its cut.
  static constexpr std::size_t kLongestFormPerByte = 216;

  // No secret: `mask` returns its text unchanged.
  SecretSet() = default;
  // The non-empty strings of `secrets` (any bytes), each once.
  explicit SecretSet(std::vector<std::string> secrets);
  // One set holding the secrets of both: masking with it hides what masking
  // with either hides, in one pass (two sets one after the other would
  // leave the part of a secret that the first one's "***" cut off).
  static SecretSet united(const SecretSet& a, const SecretSet& b);

  // `text` with every occurrence of every secret hidden, in any of the forms
  // described above.
  std::string mask(std::string text) const;
  // The runs [begin, end) of `text` that `mask` replaces by "***", in order.
  std::vector<std::pair<std::size_t, std::size_t>> hidden_runs(std::string_view text) const;

  bool empty() const { return secrets_.empty(); }
  // The secrets, sorted, each once.
  const std::vector<std::string>& secrets() const { return secrets_; }
  // The length of the longest secret (0 without any).
  std::size_t longest() const { return longest_; }

 private:
  struct Index;  // the secrets prepared for the search (secret_set.cc)

  std::vector<std::string> secrets_;
  std::size_t longest_ = 0;
  std::shared_ptr<const Index> index_;  // null without any secret
};

}  // namespace brevanta
