// The search that masked secrets at commit 27a8a3e, kept beside the older
// baseline of secret_mask_bench (secret_mask_baseline.h, at 1147a2e): it
// undid a secret's own escapes of every kind, in two readings, and followed
// every reading of a form from every escape byte, so that a secret made of
// escapes echoed in a run of them cost the run's length times the secret's.
//
// An exact copy of that commit's src/brevanta/utils/escape_reader.{h,cc} and
// secret_set.{h,cc}, in the namespace `secret_mask_previous` (with the
// library's logging constants named from it) instead of `brevanta`, their
// includes gathered above. Only secret_mask_bench includes it.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "brevanta/utils/log_secrets.h"

namespace secret_mask_previous {
namespace logging = brevanta::logging;
}  // namespace secret_mask_previous

// The copied .cc files keep their unnamed namespaces, which a header's class
// may not derive from without this warning (only one file includes it).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"

// ---- escape_reader.h at 27a8a3e
// What the escaped forms in a text may stand for (stand-in client library;
// used by secret_set.cc, see secret_set.h for the forms).
//
// `readings(at, level)` lists every way to read the text from `at` as the
// form of one byte (or of one code point's UTF-8 bytes, "\u00e9"), at up to
// `level` levels of escaping: the byte as itself, and each escape that
// starts there, read again from each of its own bytes' forms one level down.
// Every reading is listed, not the longest ("\1234" is "\1", "\12" and
// "\123" before a "4"), each once.
//
// Cost: a reading of one byte spans at most SecretSet::kLongestFormPerByte
// bytes per byte it stands for, and the readings at each position and level
// are kept while the reader moves on (a window of `kWindow` positions), so
// reading a text from each of its escape bytes costs a constant per byte.
//
// `undo_escapes`, apart from the reader, undoes a text's escapes once as a
// decoder does, one reading only (for a secret's own escapes); it is pure.
//
// One reader per thread (`for_this_thread`); not for concurrent use.


namespace secret_mask_previous {

// One reading: the form [start, end) stands for `bytes[0, length)`.
struct Reading {
  std::size_t end = 0;
  std::uint8_t length = 0;  // 1 to 4
  std::array<char, 4> bytes{};
};

// The value of `c` as a digit in `base` (8 or 16, either case); -1 when it
// is none.
inline int digit_of(char c, unsigned base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < static_cast<int>(base) ? value : -1;
}

// Whether a form other than the byte itself may start with `c`.
inline bool may_start_escape(char c) { return c == '\\' || c == '%' || c == '+'; }

// The kinds of escape a decoder may undo: each undoes some of them and keeps
// the others (a URL's path keeps "+", a C string "\/" and "\u").
enum EscapeKind : unsigned {
  kPercentEscape = 1,    // "%" and two hex digits
  kPlusEscape = 2,       // "+" for a blank
  kBackslashEscape = 4,  // "\" before a quote, "\", "?", "n", "r" or "t"; octal; "\x"
  kJsonEscape = 8,       // "\/"; "\u" and four hex digits (a pair of them beyond the basic plane)
  kEveryEscape = 15,
};

// `out` set to `text` with its escapes of `kinds` undone once, each read as
// a decoder reads it: the longest from the left ("\1234" is "\123" and "4";
// a high surrogate "\uD83D" only with the low one that follows). Returns the
// kinds it undid at least one escape of (0 when `out` equals `text`).
unsigned undo_escapes(std::string_view text, unsigned kinds, std::string& out);

class EscapeReader {
 public:
  // This thread's reader, set to read `text` (which must outlive its use).
  static EscapeReader& for_this_thread(std::string_view text);

  // The readings of the text from `at` (< its size) at up to `level`
  // levels: indices [first, last) for `reading`. Valid until `forget_some`.
  std::pair<std::uint32_t, std::uint32_t> readings(std::size_t at, int level);
  const Reading& reading(std::uint32_t i) const { return arena_[i]; }

  // Drops what it keeps once that has grown large (call between uses of
  // `readings`, so that its memory stays bounded on a long text).
  void forget_some();

 private:
  static constexpr std::size_t kWindow = 1024;  // > the span of one reading at the deepest level
  static constexpr int kLevels = 3;
  static constexpr std::size_t kSeen = 256;  // the slots of the table that tells readings apart

  struct Slot {
    std::uint64_t generation = 0;
    std::size_t at = 0;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
  };

  Reading literal(std::size_t at) const;
  bool one_level_is_all(std::size_t at, std::vector<Reading>& out) const;
  void each_once(std::size_t at, std::vector<Reading>& found);
  template <class F>
  void each(std::size_t at, int level, F&& f);
  template <class F>
  void digits(std::size_t at, int level, unsigned base, int min, int max, unsigned value, int read, F&& f);
  void read_escapes(std::size_t at, int level, std::vector<Reading>& out);
  void after_backslash(const Reading& e, int inner, std::vector<Reading>& out);
  void code_point(unsigned cp, std::size_t end, int inner, std::vector<Reading>& out);

  std::string_view text_;
  std::uint64_t generation_ = 0;                                       // slots of another generation are empty
  std::array<std::array<Slot, kWindow>, kLevels> slots_;               // by level - 1, then position modulo kWindow
  std::array<std::vector<Reading>, kLevels> scratch_;                  // the readings being made, by level - 1
  std::vector<Reading> arena_;                                         // the readings the slots hold
  std::array<std::pair<std::uint64_t, std::uint64_t>, kSeen> seen_{};  // a stamp and a reading's end and byte
  std::uint64_t seen_stamp_ = 0;                                       // slots of another stamp are empty
};

}  // namespace secret_mask_previous

// ---- secret_set.h at 27a8a3e
// A fixed set of secrets to hide in texts (stand-in client library).
//
// `mask` replaces every occurrence of every secret by "***"; occurrences
// that overlap or touch become one "***", so no part of a secret is left
// where two of them meet (a PAT that begins a session token). The bytes
// hidden are exactly those of the occurrence, in whatever form it stands.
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
// "/"; a backslash and one to three octal digits; "\x" and one or two hex
// digits; "%" and two hex digits; "\u" and four hex digits for a code point,
// whose UTF-8 bytes are bytes of the secret (a pair of them, "\uD83D\uDE00",
// beyond the basic plane); "+" for a blank. Hex digits in either case. An
// occurrence is found wherever it starts, whatever the bytes before and after
// it are ("100%" before "%41b" does not hide it). A secret is also looked for
// with its own escapes undone, at up to `kUnescapeLevels` levels: a query's
// "%2A" echoed as "*", a signature's "Zm9v+YmFy" echoed form-decoded as
// "Zm9v YmFy", "p\u00e9ss" as "p\xc3\xa9ss", "a\/b" as "a/b". Each escape is
// read as a decoder reads it, the longest ("\101" and not "\10" before "1").
// An echo that undid some kinds of escape and kept others is found too: the
// escapes it keeps are forms of what they stand for, and "+" stands for a
// blank. A form undone is looked for when it is still at least
// `logging::kMinLogSecretLength` bytes long.
//
// Cost: linear in the text for a fixed set of secrets: O(n * (c + S * r))
// time, n the text's length, S the total length of the secrets and of their
// undone forms (at most 2 * kUnescapeLevels of them each, none longer), c and r
// constants of the escapes (the work and the number of readings of a form
// that starts at one byte, at three levels). A text that holds no "\", "%"
// (nor "+" when a secret holds a blank) costs one fast scan per secret (a
// machine word at a time, by the secret's rarest byte; a run of a secret
// that repeats, "QQQQ" in a line of "Q"s, is followed by comparing the text
// with itself), as does most log text: its escapes are few, most read alike
// at every level, and each is followed only for the secrets that hold a
// byte it stands for. The worst texts are made of escapes that nest: a line
// of nothing but backslashes costs about half a microsecond a byte, a few
// when a secret is made of backslashes too. Memory beyond the text: an
// eighth of its size at most, the readings of a window of it (about 200 KiB,
// kept by each thread that masks), the secrets read partly up to an escape
// (some tens of KiB while a line's escapes are read), and the masked text.
//
// Immutable after construction: safe to use from any number of threads.
// Copies share their prepared search.


namespace secret_mask_previous {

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

}  // namespace secret_mask_previous

// ---- escape_reader.cc at 27a8a3e
// What the escaped forms in a text may stand for; see escape_reader.h.


namespace secret_mask_previous {
namespace {

Reading byte_reading(unsigned byte, std::size_t end) {
  Reading r;
  r.end = end;
  r.length = 1;
  r.bytes[0] = static_cast<char>(byte);
  return r;
}

// The UTF-8 bytes of the code point `code`.
Reading code_point_reading(unsigned code, std::size_t end) {
  Reading r;
  r.end = end;
  if (code < 0x80) {
    r.length = 1;
    r.bytes[0] = static_cast<char>(code);
  } else if (code < 0x800) {
    r.length = 2;
    r.bytes[0] = static_cast<char>(0xc0 | (code >> 6));
    r.bytes[1] = static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    r.length = 3;
    r.bytes[0] = static_cast<char>(0xe0 | (code >> 12));
    r.bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    r.bytes[2] = static_cast<char>(0x80 | (code & 0x3f));
  } else {
    r.length = 4;
    r.bytes[0] = static_cast<char>(0xf0 | (code >> 18));
    r.bytes[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    r.bytes[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    r.bytes[3] = static_cast<char>(0x80 | (code & 0x3f));
  }
  return r;
}

bool is_surrogate(unsigned cp) { return cp >= 0xd800 && cp <= 0xdfff; }

auto key(const Reading& r) { return std::tie(r.end, r.length, r.bytes); }

// Drops what the reader keeps once it holds this many readings.
constexpr std::size_t kArenaLimit = std::size_t{1} << 12;

// The byte a backslash and `e` stand for when `e` names one ("\\n" is a
// line feed, "\\/" a slash); -1 otherwise.
int named_escape(char e) {
  static constexpr std::string_view kNamed = "\\'\"?/nrt";
  static constexpr std::string_view kMeaning = "\\'\"?/\n\r\t";
  const std::size_t k = kNamed.find(e);
  return k == std::string_view::npos ? -1 : static_cast<unsigned char>(kMeaning[k]);
}

// The value of the `n` digits in `base` at `text[at]` and on.
unsigned value_of(std::string_view text, std::size_t at, std::size_t n, unsigned base) {
  unsigned value = 0;
  for (std::size_t k = 0; k < n; ++k) value = value * base + static_cast<unsigned>(digit_of(text[at + k], base));
  return value;
}

// How many digits in `base` stand at `text[at]` and on, at most `max`.
std::size_t digits_at(std::string_view text, std::size_t at, std::size_t max, unsigned base) {
  std::size_t n = 0;
  while (n < max && at + n < text.size() && digit_of(text[at + n], base) >= 0) ++n;
  return n;
}

// The backslash escape at `text[at]` read as a decoder reads it, the
// longest: its bytes and its end; no bytes when it is none. Its kind is
// kJsonEscape for "\/" and "\u", kBackslashEscape for the others.
Reading backslash_escape(std::string_view text, std::size_t at) {
  Reading none;
  if (at + 1 >= text.size()) return none;
  const char e = text[at + 1];
  if (const int named = named_escape(e); named >= 0) return byte_reading(static_cast<unsigned>(named), at + 2);
  if (digit_of(e, 8) >= 0) {
    const std::size_t n = digits_at(text, at + 1, 3, 8);
    return byte_reading(value_of(text, at + 1, n, 8) & 0xffu, at + 1 + n);
  }
  if (e == 'x') {
    const std::size_t n = digits_at(text, at + 2, 2, 16);
    return n == 0 ? none : byte_reading(value_of(text, at + 2, n, 16), at + 2 + n);
  }
  if (e != 'u' || digits_at(text, at + 2, 4, 16) < 4) return none;
  const unsigned cp = value_of(text, at + 2, 4, 16);
  if (!is_surrogate(cp)) return code_point_reading(cp, at + 6);
  const std::size_t low_at = at + 6;
  if (cp > 0xdbff || text.substr(low_at, 2) != "\\u" || digits_at(text, low_at + 2, 4, 16) < 4) return none;
  const unsigned low = value_of(text, low_at + 2, 4, 16);
  if (low < 0xdc00 || low > 0xdfff) return none;
  return code_point_reading(0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00), low_at + 6);
}

}  // namespace

unsigned undo_escapes(std::string_view text, unsigned kinds, std::string& out) {
  out.clear();
  out.reserve(text.size());
  unsigned undone = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    Reading r;
    unsigned kind = 0;
    if (c == '%' && digits_at(text, i + 1, 2, 16) == 2) {
      r = byte_reading(value_of(text, i + 1, 2, 16), i + 3);
      kind = kPercentEscape;
    } else if (c == '+') {
      r = byte_reading(' ', i + 1);
      kind = kPlusEscape;
    } else if (c == '\\') {
      r = backslash_escape(text, i);
      kind = i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == 'u') ? kJsonEscape : kBackslashEscape;
    }
    if (r.length == 0) {
      out.push_back(c);
      ++i;
      continue;
    }
    if ((kinds & kind) == 0) {  // kept whole ("\\" before "u0041" stays "\\")
      out.append(text, i, r.end - i);
      i = r.end;
      continue;
    }
    out.append(r.bytes.data(), r.length);
    undone |= kind;
    i = r.end;
  }
  return undone;
}

EscapeReader& EscapeReader::for_this_thread(std::string_view text) {
  // On the heap: the slots are too large for every thread to carry them.
  thread_local std::unique_ptr<EscapeReader> reader;
  if (!reader) reader = std::make_unique<EscapeReader>();
  reader->text_ = text;
  reader->arena_.clear();
  ++reader->generation_;
  return *reader;
}

void EscapeReader::forget_some() {
  if (arena_.size() < kArenaLimit) return;
  arena_.clear();
  ++generation_;
}

Reading EscapeReader::literal(std::size_t at) const {
  return byte_reading(static_cast<unsigned char>(text_[at]), at + 1);
}

std::pair<std::uint32_t, std::uint32_t> EscapeReader::readings(std::size_t at, int level) {
  Slot& slot = slots_[static_cast<std::size_t>(level - 1)][at % kWindow];
  if (slot.generation == generation_ && slot.at == at) return {slot.first, slot.last};
  std::vector<Reading>& found = scratch_[static_cast<std::size_t>(level - 1)];
  found.clear();
  if (!one_level_is_all(at, found)) {  // (whose readings differ)
    found.clear();
    found.push_back(literal(at));
    read_escapes(at, level, found);
    each_once(at, found);
  }
  slot.generation = generation_;
  slot.at = at;
  slot.first = static_cast<std::uint32_t>(arena_.size());
  arena_.insert(arena_.end(), found.begin(), found.end());
  slot.last = static_cast<std::uint32_t>(arena_.size());
  return {slot.first, slot.last};
}

// Most escapes in log text ("%2F", "\"", "\303") read the same at every
// level: the bytes they read are plain digits and letters, and what they
// stand for begins no escape. Those are read here directly into `out`,
// with the byte itself; false (and `out` to be dropped) when reading
// deeper might find more.
bool EscapeReader::one_level_is_all(std::size_t at, std::vector<Reading>& out) const {
  const std::string_view t = text_;
  // A byte an escape reads (or stops at) that another escape may stand for.
  auto nests = [&t](std::size_t i) { return i < t.size() && (t[i] == '\\' || t[i] == '%'); };
  auto run = [&t](std::size_t i, std::size_t max, unsigned base) { return digits_at(t, i, max, base); };
  auto value = [&t](std::size_t i, std::size_t n, unsigned base) { return value_of(t, i, n, base); };
  bool all = true;
  auto add = [&](const Reading& r) {
    if (r.length == 1 && may_start_escape(r.bytes[0])) all = false;
    out.push_back(r);
  };
  out.push_back(literal(at));
  const char c = t[at];
  if (c == '+') {
    add(byte_reading(' ', at + 1));
    return all;
  }
  if (c == '%') {
    const std::size_t n = run(at + 1, 2, 16);
    if (n == 2) add(byte_reading(value(at + 1, 2, 16), at + 3));
    return all && (n == 2 || !nests(at + 1 + n));
  }
  if (c != '\\' || at + 1 >= t.size()) return true;
  if (nests(at + 1)) return false;
  const char e = t[at + 1];
  if (const int named = named_escape(e); named >= 0) {
    add(byte_reading(static_cast<unsigned>(named), at + 2));
    return all;
  }
  if (e == 'x' || digit_of(e, 8) >= 0) {
    const std::size_t from = e == 'x' ? at + 2 : at + 1;
    const unsigned base = e == 'x' ? 16 : 8;
    const std::size_t max = e == 'x' ? 2 : 3;
    const std::size_t n = run(from, max, base);
    for (std::size_t k = 1; k <= n; ++k) {
      if (value(from, k, base) <= 0xff) add(byte_reading(value(from, k, base), from + k));
    }
    return all && (n == max || !nests(from + n));
  }
  if (e == 'u') {
    const std::size_t n = run(at + 2, 4, 16);
    if (n < 4) return !nests(at + 2 + n);
    const unsigned cp = value(at + 2, 4, 16);
    if (cp >= 0xd800 && cp <= 0xdbff) return false;  // a pair: read in full
    if (!is_surrogate(cp)) add(code_point_reading(cp, at + 6));
    return all;
  }
  return true;
}

// Leaves each reading in `found` (from `at`) once: the bytes they stand for
// repeat often (a line of backslashes reads as one at many ends), so one-byte
// readings are told apart by a small table first.
void EscapeReader::each_once(std::size_t at, std::vector<Reading>& found) {
  if (found.size() < 2) return;
  if (found.size() > kSeen / 2) {
    std::sort(found.begin(), found.end(), [](const Reading& a, const Reading& b) { return key(a) < key(b); });
    found.erase(
        std::unique(found.begin(), found.end(), [](const Reading& a, const Reading& b) { return key(a) == key(b); }),
        found.end());
    return;
  }
  ++seen_stamp_;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Reading r = found[i];
    if (r.length == 1) {
      const std::uint64_t k = (r.end - at) << 8 | static_cast<unsigned char>(r.bytes[0]);
      std::size_t slot = static_cast<std::size_t>(k * 0x9e3779b97f4a7c15ull >> 56) % kSeen;
      while (seen_[slot].first == seen_stamp_ && seen_[slot].second != k) slot = (slot + 1) % kSeen;
      if (seen_[slot].first == seen_stamp_) continue;
      seen_[slot] = {seen_stamp_, k};
    }
    found[kept++] = r;
  }
  found.resize(kept);
}

// Calls `f` with each reading from `at` at up to `level` levels. The arena
// may grow while `f` runs, so each reading is passed as a copy.
template <class F>
void EscapeReader::each(std::size_t at, int level, F&& f) {
  if (at >= text_.size()) return;
  if (level == 0 || !may_start_escape(text_[at])) {
    f(literal(at));
    return;
  }
  const auto [first, last] = readings(at, level);
  for (std::uint32_t i = first; i < last; ++i) {
    const Reading r = arena_[i];
    f(r);
  }
}

// Reads digits in `base` from `at`, each a form at up to `level` levels,
// after `read` digits worth `value`: calls `f(value, end)` for every reading
// of `min` to `max` digits in all.
template <class F>
void EscapeReader::digits(std::size_t at, int level, unsigned base, int min, int max, unsigned value, int read, F&& f) {
  if (read >= min) f(value, at);
  if (read == max) return;
  each(at, level, [&](const Reading& d) {
    const int digit = d.length == 1 ? digit_of(d.bytes[0], base) : -1;
    if (digit >= 0) digits(d.end, level, base, min, max, value * base + static_cast<unsigned>(digit), read + 1, f);
  });
}

// The escapes from `at`: each of its bytes a form one level down.
void EscapeReader::read_escapes(std::size_t at, int level, std::vector<Reading>& out) {
  const int inner = level - 1;
  each(at, inner, [&](const Reading& c) {
    if (c.length != 1) return;
    switch (c.bytes[0]) {
      case '+':  // a blank in a form-encoded value
        out.push_back(byte_reading(' ', c.end));
        return;
      case '%':
        digits(c.end, inner, 16, 2, 2, 0, 0, [&](unsigned v, std::size_t end) { out.push_back(byte_reading(v, end)); });
        return;
      case '\\':
        each(c.end, inner, [&](const Reading& e) {
          if (e.length == 1) after_backslash(e, inner, out);
        });
        return;
      default:
        return;
    }
  });
}

void EscapeReader::after_backslash(const Reading& e, int inner, std::vector<Reading>& out) {
  auto add = [&out](unsigned v, std::size_t end) {
    if (v <= 0xff) out.push_back(byte_reading(v, end));
  };
  const char c = e.bytes[0];
  if (const int named = named_escape(c); named >= 0) {
    add(static_cast<unsigned>(named), e.end);
    return;
  }
  switch (c) {
    case 'x':
      digits(e.end, inner, 16, 1, 2, 0, 0, add);
      return;
    case 'u':
      digits(e.end, inner, 16, 4, 4, 0, 0, [&](unsigned cp, std::size_t end) { code_point(cp, end, inner, out); });
      return;
    default:
      break;
  }
  if (digit_of(c, 8) >= 0) digits(e.end, inner, 8, 1, 3, static_cast<unsigned>(c - '0'), 1, add);
}

// A JSON "\uXXXX" (`cp`, read up to `end`) as the UTF-8 bytes of its code
// point; a high surrogate only with the low one that follows as "\uXXXX".
void EscapeReader::code_point(unsigned cp, std::size_t end, int inner, std::vector<Reading>& out) {
  auto add = [&out](unsigned code, std::size_t at) { out.push_back(code_point_reading(code, at)); };
  if (cp >= 0xdc00 && cp <= 0xdfff) return;
  if (cp < 0xd800 || cp > 0xdbff) {
    add(cp, end);
    return;
  }
  each(end, inner, [&](const Reading& b) {
    if (b.length != 1 || b.bytes[0] != '\\') return;
    each(b.end, inner, [&](const Reading& u) {
      if (u.length != 1 || u.bytes[0] != 'u') return;
      digits(u.end, inner, 16, 4, 4, 0, 0, [&](unsigned low, std::size_t at) {
        if (low >= 0xdc00 && low <= 0xdfff) add(0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00), at);
      });
    });
  });
}

}  // namespace secret_mask_previous

// ---- secret_set.cc at 27a8a3e
// A fixed set of secrets to hide in texts; see secret_set.h.
//
// The search runs in two parts. Occurrences that stand as the secret's own
// bytes are found by a fast scan for each secret. An occurrence that holds
// an escape has a first escape: the bytes before it are the secret's first
// bytes as they are, ending at a byte that may begin an escape ("\", "%",
// "+"). So the text is read only from those bytes on: what a form starting
// there may stand for at up to three levels (`EscapeReader`), matched with
// the secrets that hold such a byte after a prefix the text ends with there,
// and followed byte by byte (each byte as itself or read again at the next
// escape) until the secret ends or the text no longer fits. All readings are
// followed, not the longest: a "%" before "41" may be a byte of its own.



namespace secret_mask_previous {
namespace {

// One secret prepared for the search.
struct Needle {
  std::string text;
  std::size_t anchor = 0;  // the index of the byte it is looked for by
  std::size_t period = 0;  // its smallest period (its length when it does not repeat)
  // border[i]: the length of the longest proper prefix of text[0, i] that is
  // also its suffix (the prefix function of Knuth, Morris and Pratt).
  std::vector<std::uint32_t> border;
};

// How rare a byte is in log text: higher is rarer. Blanks and lower-case
// letters fill most lines (the letters ranked by how common they are in
// English words); digits and common separators are frequent too.
int rarity(unsigned char c) {
  static constexpr std::string_view kLettersByUse = "etaoinshrdlcumwfgypbvkjxqz";
  if (c == ' ') return 0;
  if (c >= 'a' && c <= 'z') return 1 + static_cast<int>(kLettersByUse.find(static_cast<char>(c)));
  if (c == '-' || c == '.' || c == '_' || c == '/' || c == ':' || c == ',' || c == '=') return 30;
  if (c >= '0' && c <= '9') return 31;
  if (c >= 'A' && c <= 'Z') return 32;
  return 33;
}

Needle prepare(std::string text) {
  Needle needle;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (rarity(static_cast<unsigned char>(text[i])) > rarity(static_cast<unsigned char>(text[needle.anchor]))) {
      needle.anchor = i;
    }
  }
  needle.border.assign(text.size(), 0);
  for (std::size_t i = 1; i < text.size(); ++i) {
    std::uint32_t k = needle.border[i - 1];
    while (k > 0 && text[i] != text[k]) k = needle.border[k - 1];
    if (text[i] == text[k]) ++k;
    needle.border[i] = k;
  }
  // The smallest period: the length less that of the longest border.
  needle.period = text.size() - needle.border.back();
  needle.text = std::move(text);
  return needle;
}

// The secrets prepared for the search.
struct Prepared {
  std::vector<Needle> needles;  // the secrets, and those whose escapes undo to another text also in that form
  // The needles that hold each byte b: holders[held_from[b], held_from[b + 1]).
  std::array<std::uint32_t, 257> held_from{};
  std::vector<std::uint32_t> holders;
  bool blank = false;  // some needle holds a blank ("+" may stand for it)

  bool held(unsigned char b) const { return held_from[b] != held_from[b + 1]; }
};

// ---- A secret's own escapes.

// Adds to `texts` the forms a platform may echo `secret` in once it has
// undone its escapes ("%2A" as "*", a signature's "+" as a blank, "\u00e9"
// as UTF-8), up to `SecretSet::kUnescapeLevels` times over, each level read
// once as a decoder reads it: every escape undone, and apart from that every
// one but "+", "\/" and "\u" (as a URL's path and a C string keep them).
// One reading of each is enough: the search reads each escape an echo keeps
// as what it stands for, and a "+" both as itself and as a blank, so an
// echo that undid some kinds of escape and kept the others is a form of the
// secret with all of them undone; the second reading only reaches echoes
// escaped again one level deeper. Forms shorter than
// `logging::kMinLogSecretLength` are left out ("%41" is "A", which would
// hide that letter in every line), and not undone further (undoing never
// lengthens a text).
void add_undone_forms(const std::string& secret, std::vector<std::string>& texts) {
  if (secret.find_first_of("\\%+") == std::string::npos) return;
  std::string undone;
  for (const unsigned kinds : {unsigned{kEveryEscape}, unsigned{kPercentEscape | kBackslashEscape}}) {
    std::string text = secret;
    for (int level = 0; level < SecretSet::kUnescapeLevels; ++level) {
      if (undo_escapes(text, kinds, undone) == 0 || undone.size() < logging::kMinLogSecretLength) break;
      texts.push_back(undone);
      text.swap(undone);
    }
  }
}

// ---- The bytes that occurrences cover.

// The runs of a text's bytes that occurrences cover: a list of runs while
// they are few (most lines hold none or one), one bit per byte of the text
// once they are many, so that neither takes more than an eighth of the
// text's size.
class Cover {
 public:
  explicit Cover(std::size_t size) : size_(size) {}

  bool empty() const { return runs_.empty() && words_.empty(); }

  // Marks [begin, end).
  void set(std::size_t begin, std::size_t end) {
    if (begin >= end) return;
    if (words_.empty()) {
      if (runs_.size() < std::max<std::size_t>(16, size_ / 128)) {
        runs_.emplace_back(begin, end);
        return;
      }
      words_.assign((size_ + 63) / 64, 0);
      for (const auto& [b, e] : runs_) set_bits(b, e);
      runs_.clear();
      runs_.shrink_to_fit();
    }
    set_bits(begin, end);
  }

  // Calls `f(begin, end)` for each maximal run of marked bytes, in order
  // (runs that overlap or touch are one). No mark may follow.
  template <class F>
  void for_each_run(F f) {
    if (words_.empty()) {
      if (!sorted_) std::sort(runs_.begin(), runs_.end());
      sorted_ = true;
      for (std::size_t i = 0; i < runs_.size();) {
        const std::size_t begin = runs_[i].first;
        std::size_t end = runs_[i].second;
        for (++i; i < runs_.size() && runs_[i].first <= end; ++i) end = std::max(end, runs_[i].second);
        f(begin, end);
      }
      return;
    }
    for (std::size_t at = next(0, true); at < size_;) {
      const std::size_t end = next(at, false);
      f(at, end);
      at = next(end, true);
    }
  }

 private:
  void set_bits(std::size_t begin, std::size_t end) {
    std::size_t first = begin / 64;
    const std::size_t last = (end - 1) / 64;
    const std::uint64_t head = ~std::uint64_t{0} << (begin % 64);
    const std::uint64_t tail = ~std::uint64_t{0} >> (63 - (end - 1) % 64);
    if (first == last) {
      words_[first] |= head & tail;
      return;
    }
    words_[first] |= head;
    while (++first < last) words_[first] = ~std::uint64_t{0};
    words_[last] |= tail;
  }

  // The first marked (`marked`) or unmarked byte at or after `from`; `size_`
  // when there is none.
  std::size_t next(std::size_t from, bool marked) const {
    while (from < size_) {
      std::uint64_t word = words_[from / 64];
      if (!marked) word = ~word;
      word &= ~std::uint64_t{0} << (from % 64);
      if (word != 0) return std::min(size_, from / 64 * 64 + static_cast<std::size_t>(__builtin_ctzll(word)));
      from = (from / 64 + 1) * 64;
    }
    return size_;
  }

  std::size_t size_;
  std::vector<std::pair<std::size_t, std::size_t>> runs_;  // [begin, end), in no order; unused once words_ is
  std::vector<std::uint64_t> words_;                       // one bit per byte, made when runs_ grows too long
  bool sorted_ = false;
};

// How many bytes from `at` on repeat the bytes `period` before them.
std::size_t repeat_length(const char* data, std::size_t at, std::size_t period, std::size_t size) {
  std::size_t n = 0;
  const std::size_t left = size - at;
  // Long runs a block at a time (the library's compare is the fastest
  // scan), the block that differs a word at a time.
  constexpr std::size_t kBlock = 4096;
  while (n + kBlock <= left && std::memcmp(data + at + n, data + at + n - period, kBlock) == 0) n += kBlock;
  while (n + 8 <= left) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, data + at + n, 8);
    std::memcpy(&b, data + at + n - period, 8);
    if (a != b) {
      // The first byte that differs, in memory order.
      if constexpr (std::endian::native == std::endian::little) {
        return n + static_cast<std::size_t>(__builtin_ctzll(a ^ b)) / 8;
      } else {
        return n + static_cast<std::size_t>(__builtin_clzll(a ^ b)) / 8;
      }
    }
    n += 8;
  }
  while (n < left && data[at + n] == data[at + n - period]) ++n;
  return n;
}

// Marks in `cover` every byte of `text` that an occurrence of `needle`
// covers. Each run of occurrences a period apart is found once and followed
// to its end, so overlapping occurrences cost no more than the bytes they
// cover.
void find(std::string_view text, const Needle& needle, Cover& cover) {
  const std::size_t length = needle.text.size();
  if (length == 0 || length > text.size()) return;
  const char* data = text.data();
  const std::size_t anchor = needle.anchor;
  const char anchor_byte = needle.text[anchor];
  // Occurrences start in [0, text.size() - length]: their anchor byte lies
  // in [anchor, end).
  const std::size_t end = text.size() - length + anchor + 1;
  for (std::size_t from = anchor; from < end;) {
    const void* hit = std::memchr(data + from, anchor_byte, end - from);
    if (hit == nullptr) return;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    const std::size_t begin = at - anchor;
    if (std::memcmp(data + begin, needle.text.data(), length) != 0) {
      from = at + 1;
      continue;
    }
    // While the text repeats with the needle's period, another occurrence
    // starts every period; none starts between two of them.
    const std::size_t repeated = repeat_length(data, begin + length, needle.period, text.size());
    const std::size_t last = begin + repeated / needle.period * needle.period;
    cover.set(begin, last + length);
    // The next occurrence starts after `last + period`, which the repeat's
    // end rules out.
    from = last + needle.period + 1 + anchor;
  }
}

// ---- Occurrences that hold an escape.

// The next byte at or after a position that may begin an escape: the
// nearest of the next "\", "%" (and "+"), each found by the library's fast
// scan and kept until it is passed.
class EscapeScan {
 public:
  EscapeScan(std::string_view text, bool blank) : text_(text), count_(blank ? 3 : 2) {}

  std::size_t next(std::size_t from) {
    std::size_t best = text_.size();
    for (int k = 0; k < count_; ++k) {
      std::size_t& at = next_[k];
      if (at < from || at == kUnknown) {
        const void* hit =
            from < text_.size() ? std::memchr(text_.data() + from, kBytes[k], text_.size() - from) : nullptr;
        at = hit == nullptr ? text_.size() : static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
      }
      best = std::min(best, at);
    }
    return best;
  }

  bool is_escape(char c) const { return c == '\\' || c == '%' || (count_ == 3 && c == '+'); }

 private:
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  static constexpr std::array<char, 3> kBytes = {'\\', '%', '+'};

  std::string_view text_;
  int count_;  // how many of kBytes are looked for
  std::array<std::size_t, 3> next_ = {kUnknown, kUnknown, kUnknown};
};

// A needle read up to `index` at an escape byte, by a reading that starts
// at `start` (the earliest of those that get there).
struct Partial {
  std::uint32_t needle;
  std::uint32_t index;
  std::size_t start;
};

// Whether `needle` holds `reading`'s bytes from `index` on.
bool holds_at(const std::string& needle, std::size_t index, const Reading& reading) {
  return index + reading.length <= needle.size() &&
         std::memcmp(needle.data() + index, reading.bytes.data(), reading.length) == 0;
}

// Marks in `cover` every occurrence of a needle that holds an escape. The
// text is read at each escape byte in turn; the needles read partly up to an
// escape byte wait there (in a ring of buckets by position: none waits
// further ahead than a reading's span and a needle's length).
class EscapedSearch {
 public:
  EscapedSearch(std::string_view text, const Prepared& prepared, std::size_t longest, Cover& cover)
      : text_(text),
        needles_(prepared.needles),
        prepared_(prepared),
        cover_(cover),
        scan_(text, prepared.blank),
        ring_(std::bit_ceil(kReadAhead + longest + 1)) {}

  void run() {
    std::size_t at = scan_.next(0);
    if (at >= text_.size()) return;
    EscapeReader& reader = EscapeReader::for_this_thread(text_);
    for (; at < text_.size(); at = scan_.next(at + 1)) {
      reader.forget_some();
      const auto [first, last] = reader.readings(at, SecretSet::kUnescapeLevels);
      here_.clear();
      if (waiting_ > 0) {
        std::vector<Partial>& bucket = bucket_at(at);
        waiting_ -= bucket.size();
        here_.swap(bucket);
      }
      if (last - first > 1) start_at(reader, at, first, last);
      if (here_.empty()) continue;
      once_each();
      for (const Partial& p : here_) {
        const std::string& needle = needles_[p.needle].text;
        for (std::uint32_t i = first; i < last; ++i) {
          const Reading& r = reader.reading(i);
          if (holds_at(needle, p.index, r)) follow(p.needle, r.end, p.index + r.length, p.start);
        }
      }
    }
  }

 private:
  // The furthest a reading of one byte (or of a code point) reaches.
  static constexpr std::size_t kReadAhead = 4 * SecretSet::kLongestFormPerByte;

  std::vector<Partial>& bucket_at(std::size_t at) {
    if (buckets_.empty()) buckets_.resize(ring_);
    return buckets_[at & (ring_ - 1)];
  }

  // Follows `needle` read up to `index` from `at` on, a byte as itself at a
  // time, to its end (an occurrence) or to the next escape byte.
  void follow(std::uint32_t n, std::size_t at, std::size_t index, std::size_t start) {
    const std::string& needle = needles_[n].text;
    while (index < needle.size() && at < text_.size() && text_[at] == needle[index] && !scan_.is_escape(text_[at])) {
      ++at;
      ++index;
    }
    if (index == needle.size()) {
      cover_.set(start, at);
    } else if (at < text_.size() && scan_.is_escape(text_[at])) {
      bucket_at(at).push_back({n, static_cast<std::uint32_t>(index), start});
      ++waiting_;
    }
  }

  // Leaves in `here_` each needle and index once, from its earliest start
  // (a slot for each, in `best_`, marked with the escape byte it was set at).
  void once_each() {
    if (here_.size() < 2) return;
    if (best_.empty()) {
      slot_of_.reserve(needles_.size());
      std::size_t slots = 0;
      for (const Needle& needle : needles_) {
        slot_of_.push_back(slots);
        slots += needle.text.size();
      }
      best_.assign(slots, {kNever, 0});
    }
    const std::size_t stamp = ++stamps_;
    std::size_t kept = 0;
    for (const Partial& p : here_) {
      auto& [mark, at] = best_[slot_of_[p.needle] + p.index];
      if (mark == stamp) {
        here_[at].start = std::min(here_[at].start, p.start);
        continue;
      }
      mark = stamp;
      at = kept;
      here_[kept++] = p;
    }
    here_.resize(kept);
  }

  // Adds to `here_` each needle that a reading at `at` other than the byte
  // itself may go on, at each prefix of it that the text ends with there.
  void start_at(EscapeReader& reader, std::size_t at, std::uint32_t first, std::uint32_t last) {
    std::array<bool, 256> read{};  // the first bytes of those readings
    bool any = false;
    for (std::uint32_t i = first; i < last; ++i) {
      const Reading& r = reader.reading(i);
      if (r.length == 1 && r.end == at + 1 && r.bytes[0] == text_[at]) continue;  // the byte itself
      const auto b = static_cast<unsigned char>(r.bytes[0]);
      if (read[b] || !prepared_.held(b)) continue;
      read[b] = true;
      any = true;
    }
    if (!any) return;
    if (seen_.empty()) seen_.assign(needles_.size(), kNever);
    for (std::size_t b = 0; b < read.size(); ++b) {
      if (!read[b]) continue;
      for (std::uint32_t h = prepared_.held_from[b]; h < prepared_.held_from[b + 1]; ++h) {
        const std::uint32_t n = prepared_.holders[h];
        if (seen_[n] == at) continue;
        seen_[n] = at;
        add_prefixes(n, at, read);
      }
    }
  }

  // Adds to `here_` needle `n` at each length i for which the text before
  // `at` ends with its first i bytes and its byte i is one of `read`.
  void add_prefixes(std::uint32_t n, std::size_t at, const std::array<bool, 256>& read) {
    const Needle& needle = needles_[n];
    const std::string& s = needle.text;
    std::array<std::size_t, 4> places{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size() && i <= at && count <= places.size(); ++i) {
      if (!read[static_cast<unsigned char>(s[i])]) continue;
      if (count < places.size()) places[count] = i;
      ++count;
    }
    // Few places: compare the text before each.
    if (count <= places.size()) {
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = places[k];
        if (std::memcmp(text_.data() + at - i, s.data(), i) == 0)
          here_.push_back({n, static_cast<std::uint32_t>(i), at - i});
      }
      return;
    }
    // Many: the longest prefix of the needle that the text ends with there
    // and its borders are all the prefixes it ends with.
    std::uint32_t k = 0;
    for (std::size_t q = at - std::min(at, s.size() - 1); q < at; ++q) {
      while (k > 0 && text_[q] != s[k]) k = needle.border[k - 1];
      if (text_[q] == s[k]) ++k;
    }
    for (std::uint32_t i = k;; i = needle.border[i - 1]) {
      if (read[static_cast<unsigned char>(s[i])]) here_.push_back({n, i, at - i});
      if (i == 0) break;
    }
  }

  static constexpr std::size_t kNever = static_cast<std::size_t>(-1);

  std::string_view text_;
  const std::vector<Needle>& needles_;
  const Prepared& prepared_;
  Cover& cover_;
  EscapeScan scan_;
  std::size_t ring_;                           // the buckets' count, a power of two
  std::vector<std::vector<Partial>> buckets_;  // the needles waiting at escape bytes ahead, by position % ring_
  std::size_t waiting_ = 0;                    // how many wait in buckets_
  std::vector<Partial> here_;                  // those at the escape byte being read
  std::vector<std::size_t> seen_;              // for each needle, the last escape byte it was started at
  std::vector<std::size_t> slot_of_;           // for each needle, where its indices' slots begin in best_
  std::vector<std::pair<std::size_t, std::size_t>> best_;  // for each needle and index: a stamp, where in here_
  std::size_t stamps_ = 0;
};

}  // namespace

struct SecretSet::Index : Prepared {};

SecretSet::SecretSet(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
  secrets_.erase(std::remove(secrets_.begin(), secrets_.end(), std::string()), secrets_.end());
  std::sort(secrets_.begin(), secrets_.end());
  secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
  if (secrets_.empty()) return;
  std::vector<std::string> texts = secrets_;
  for (const std::string& secret : secrets_) {
    longest_ = std::max(longest_, secret.size());
    add_undone_forms(secret, texts);
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  auto index = std::make_shared<Index>();
  index->needles.reserve(texts.size());
  std::vector<std::array<bool, 256>> held(texts.size());
  for (std::size_t n = 0; n < texts.size(); ++n) {
    for (const char c : texts[n]) held[n][static_cast<unsigned char>(c)] = true;
    for (std::size_t b = 0; b < 256; ++b) index->held_from[b + 1] += held[n][b] ? 1 : 0;
    index->blank = index->blank || held[n][' '];
    index->needles.push_back(prepare(std::move(texts[n])));
  }
  for (std::size_t b = 0; b < 256; ++b) index->held_from[b + 1] += index->held_from[b];
  index->holders.resize(index->held_from[256]);
  std::array<std::uint32_t, 256> next{};
  std::copy(index->held_from.begin(), index->held_from.end() - 1, next.begin());
  for (std::size_t n = 0; n < held.size(); ++n) {
    for (std::size_t b = 0; b < 256; ++b) {
      if (held[n][b]) index->holders[next[b]++] = static_cast<std::uint32_t>(n);
    }
  }
  index_ = std::move(index);
}

SecretSet SecretSet::united(const SecretSet& a, const SecretSet& b) {
  std::vector<std::string> secrets;
  secrets.reserve(a.secrets_.size() + b.secrets_.size());
  secrets.insert(secrets.end(), a.secrets_.begin(), a.secrets_.end());
  secrets.insert(secrets.end(), b.secrets_.begin(), b.secrets_.end());
  return SecretSet(std::move(secrets));
}

std::string SecretSet::mask(std::string text) const {
  if (!index_ || text.empty()) return text;
  Cover cover(text.size());
  for (const Needle& needle : index_->needles) find(text, needle, cover);
  EscapedSearch(text, *index_, longest_, cover).run();
  if (cover.empty()) return text;
  // Sized first, so that a long line takes no more than its masked form.
  std::size_t size = text.size();
  cover.for_each_run([&size](std::size_t begin, std::size_t end) { size = size - (end - begin) + 3; });
  std::string out;
  out.reserve(size);
  std::size_t copied = 0;
  cover.for_each_run([&](std::size_t begin, std::size_t end) {
    out.append(text, copied, begin - copied);
    out += "***";
    copied = end;
  });
  out.append(text, copied);
  return out;
}

}  // namespace secret_mask_previous

#pragma GCC diagnostic pop
