// What the escaped forms in a text may stand for; see escape_reader.h.
#include "brevanta/utils/escape_reader.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace brevanta {
namespace {

Reading byte_reading(unsigned byte, std::size_t end) {
  return Reading::of_byte(static_cast<unsigned char>(byte), end);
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

// The longest period of a repeating text whose readings are taken from a
// period before.
constexpr std::size_t kLongestPeriod = 64;

// Drops what the reader keeps once it holds this many readings.
constexpr std::size_t kArenaLimit = std::size_t{1} << 15;

// The byte an escape of `value` stands for: an octal escape above "\377"
// ("\777") stands for its low byte, as a C compiler, a message's text-form
// parser and a shell's printf read it; both the undoing of a secret's own
// escapes and the reading of a line take it so, or an echo that keeps it
// would not be read back as the form undone. (Hex and named escapes never
// exceed a byte.)
unsigned escaped_byte(unsigned value) { return value & 0xffu; }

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
    return byte_reading(escaped_byte(value_of(text, at + 1, n, 8)), at + 1 + n);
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

ThreadScratch<EscapeReader> EscapeReader::for_this_thread(std::string_view text) {
  ThreadScratch<EscapeReader> reader;
  reader->start(text);
  return reader;
}

void EscapeReader::start(std::string_view text) {
  text_ = text;
  arena_.clear();
  ++generation_;
  last_.fill(kNever);
  repeat_period_ = 0;
}

void EscapeReader::forget_some() {
  if (arena_.size() < kArenaLimit) return;
  arena_.clear();
  ++generation_;
}

Reading EscapeReader::literal(std::size_t at) const {
  return byte_reading(static_cast<unsigned char>(text_[at]), at + 1);
}

// Whether `read_as_before` may find the readings at `at`: the checks that
// rule out most escapes of log text, kept apart so that they cost no call.
inline bool EscapeReader::may_read_as_before(std::size_t at, int level) const {
  // The readings one level down are asked for again only from the same
  // position's escapes, which the window keeps.
  if (level != kLevels) return false;
  const std::size_t before = last_[escape_index(text_[at])];
  // Runs of escapes repeat with short periods; elsewhere the byte after an
  // escape byte rarely repeats that of the last one like it.
  if (before == kNever || before >= at || at - before > kLongestPeriod) return false;
  return at + 1 >= text_.size() || text_[at + 1] == text_[before + 1];
}

std::pair<std::uint32_t, std::uint32_t> EscapeReader::readings(std::size_t at, int level) {
  Slot& slot = slots_[static_cast<std::size_t>(level - 1)][at % kWindow];
  if (slot.generation == generation_ && slot.at == at) {
    see(slot.horizon);
    return {slot.first, slot.last};
  }
  const std::size_t outer = horizon_;
  if (!may_read_as_before(at, level) || !read_as_before(at, level, slot)) {
    // one_level_is_all reads no further than 6 bytes on.
    horizon_ = 0;
    see(at + 7);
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
    slot.horizon = horizon_;
  }
  if (level == kLevels) last_[escape_index(text_[at])] = at;
  horizon_ = std::max(outer, slot.horizon);
  return {slot.first, slot.last};
}

// Sets `slot` to the readings at `at` as those of the last position read at
// `level` that begins with the same byte, a period before, when the bytes
// those were read from repeat with that period: then reading at `at` would
// read the same bytes, and find the same readings a period further on.
// Call only where `may_read_as_before` holds.
bool EscapeReader::read_as_before(std::size_t at, int level, Slot& slot) {
  const std::size_t before = last_[escape_index(text_[at])];
  // A reading reads at least 7 bytes on (see `readings`), so the bytes that
  // must repeat hold the 8 from `at`: one compare rules out most others.
  if (at + 8 <= text_.size() && std::memcmp(text_.data() + at, text_.data() + before, 8) != 0) return false;
  const Slot& then = slots_[static_cast<std::size_t>(level - 1)][before % kWindow];
  if (then.generation != generation_ || then.at != before || then.horizon >= text_.size()) return false;
  const std::size_t period = at - before;
  const std::size_t horizon = then.horizon + period;
  if (horizon >= text_.size() || !repeats(period, at, horizon + 1)) return false;
  const std::uint32_t first = then.first;
  const std::uint32_t last = then.last;
  slot.generation = generation_;
  slot.at = at;
  slot.first = static_cast<std::uint32_t>(arena_.size());
  for (std::uint32_t i = first; i < last; ++i) {
    Reading r = arena_[i];
    r.end += period;
    arena_.push_back(r);
  }
  slot.last = static_cast<std::uint32_t>(arena_.size());
  slot.horizon = horizon;
  return true;
}

// Whether each byte in [from, to) equals the one `period` before it; what it
// has compared it keeps while the period stays, so that a run costs a
// comparison per byte.
bool EscapeReader::repeats(std::size_t period, std::size_t from, std::size_t to) {
  if (period != repeat_period_ || from < repeat_from_ || from > repeat_to_) {
    repeat_period_ = period;
    repeat_from_ = from;
    repeat_to_ = from;
    repeat_broken_ = false;
  }
  while (repeat_to_ < to && !repeat_broken_) {
    if (text_[repeat_to_] != text_[repeat_to_ - period]) {
      repeat_broken_ = true;
    } else {
      ++repeat_to_;
    }
  }
  return repeat_to_ >= to;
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
    for (std::size_t k = 1; k <= n; ++k) add(byte_reading(escaped_byte(value(from, k, base)), from + k));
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
  see(at);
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
  auto add = [&out](unsigned v, std::size_t end) { out.push_back(byte_reading(escaped_byte(v), end)); };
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

}  // namespace brevanta
