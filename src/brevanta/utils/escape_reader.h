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
// Where the text repeats ("%2B%2B%2B", a run of backslashes), the readings
// at an escape byte are those of the same byte a period before, moved on by
// the period, whenever the bytes those were read from repeat there too: a
// long run of escapes costs a copy of its readings per byte.
//
// `undo_escapes`, apart from the reader, undoes a text's escapes once as a
// decoder does, one reading only (for a secret's own escapes); it is pure.
//
// One reader per thread (`for_this_thread`, see thread_scratch.h); not for
// concurrent use.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "brevanta/utils/thread_scratch.h"

namespace brevanta {

// One reading: the form [start, end) stands for `bytes[0, length)`.
struct Reading {
  std::size_t end = 0;
  std::uint8_t length = 0;  // 1 to 4
  std::array<char, 4> bytes{};

  // The one byte `byte` read by a form that ends at `end`.
  static Reading of_byte(unsigned char byte, std::size_t end) {
    Reading r;
    r.end = end;
    r.length = 1;
    r.bytes[0] = static_cast<char>(byte);
    return r;
  }

  // Whether this is the byte at `at` read as itself (`c` being that byte).
  bool is_itself(std::size_t at, char c) const { return length == 1 && end == at + 1 && bytes[0] == c; }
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

// The bytes that a backslash before them names, and what each stands for
// ("\\n" is a line feed, "\\/" a slash).
inline constexpr std::string_view kNamedEscapes = "\\'\"?/nrt";
inline constexpr std::string_view kNamedMeanings = "\\'\"?/\n\r\t";

// The byte a backslash and `e` stand for when `e` names one; -1 otherwise.
inline int named_escape(char e) {
  const std::size_t k = kNamedEscapes.find(e);
  return k == std::string_view::npos ? -1 : static_cast<unsigned char>(kNamedMeanings[k]);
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
  static ThreadScratch<EscapeReader> for_this_thread(std::string_view text);

  // Sets the reader to read `text` (which must outlive its use), forgetting
  // what it read before.
  void start(std::string_view text);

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
    std::size_t horizon = 0;  // the furthest byte its readings were read from; the text's size if its end
  };
  static constexpr std::size_t kNever = static_cast<std::size_t>(-1);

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
  bool may_read_as_before(std::size_t at, int level) const;
  bool read_as_before(std::size_t at, int level, Slot& slot);
  // The index of the escape byte `c` ("\\", "%", "+") in `last_`.
  static std::size_t escape_index(char c) { return c == '\\' ? 0 : c == '%' ? 1 : 2; }
  bool repeats(std::size_t period, std::size_t from, std::size_t to);
  void see(std::size_t i) { horizon_ = std::max(horizon_, std::min(i, text_.size())); }

  std::string_view text_;
  std::uint64_t generation_ = 0;                                       // slots of another generation are empty
  std::array<std::array<Slot, kWindow>, kLevels> slots_;               // by level - 1, then position modulo kWindow
  std::array<std::vector<Reading>, kLevels> scratch_;                  // the readings being made, by level - 1
  std::vector<Reading> arena_;                                         // the readings the slots hold
  std::array<std::pair<std::uint64_t, std::uint64_t>, kSeen> seen_{};  // a stamp and a reading's end and byte
  std::uint64_t seen_stamp_ = 0;                                       // slots of another stamp are empty
  std::size_t horizon_ = 0;  // the furthest byte the readings being made were read from
  // By escape byte ("\", "%", "+"): the last position read at the top
  // level that begins with that byte.
  std::array<std::size_t, 3> last_{};
  // The text repeats with period repeat_period_ from repeat_from_ up to
  // repeat_to_ (each byte equals the one a period before it), and not at
  // repeat_to_ when repeat_broken_.
  std::size_t repeat_period_ = 0;
  std::size_t repeat_from_ = 0;
  std::size_t repeat_to_ = 0;
  bool repeat_broken_ = false;
};

}  // namespace brevanta
