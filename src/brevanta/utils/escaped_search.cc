// The search for occurrences that hold an escape; see escaped_search.h.
#include "brevanta/utils/escaped_search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "brevanta/utils/escape_reader.h"
#include "brevanta/utils/partials_ahead.h"
#include "brevanta/utils/secret_set.h"
#include "brevanta/utils/thread_scratch.h"

namespace brevanta::secret_index {
namespace {

// The furthest a reading of one byte (or of a code point) reaches.
constexpr std::size_t kReadAhead = 4 * SecretSet::kLongestFormPerByte;
// A needle no longer than this with few places an escape may stand at is
// matched before an escape byte by comparing the text there; others by the
// prefix the text ends with (kept from one escape byte to the next).
constexpr std::size_t kShortNeedle = 64;
// The positions ahead a stretch keeps the most bytes read up to: more than a
// reading spans.
constexpr std::size_t kStretchRing = 1024;
static_assert(kStretchRing > kReadAhead && std::has_single_bit(kStretchRing));

constexpr std::size_t kNever = static_cast<std::size_t>(-1);

// How far a reading may read bytes that are no hex digit before it reads
// one: without hex digits an escape is a backslash and a byte it names, or
// a "+", so a form of one byte at level L holds at most 2^L bytes; and an
// escape has at most two characters before its digits ("\x", "\u"), each a
// form one level down. So at level L at most 2^L + the same at L - 1 (2 at
// level 1): 14 at three levels; kept with room to spare.
constexpr std::size_t kHexlessReach = 32;
static_assert(SecretSet::kUnescapeLevels == 3);

// A stretch walked this far at once reads the bytes of its needle that
// stand well ahead of any escape's reach in a loop of their own.
constexpr std::size_t kHeldWalk = 64;

// By byte: bit k for the byte kNamedEscapes[k] (bit 0 for a backslash),
// kPlusBit for "+", none for other bytes.
constexpr unsigned kPlusBit = 1u << kNamedEscapes.size();
constexpr std::array<unsigned, 256> kNamedOrPlus = [] {
  std::array<unsigned, 256> bits{};
  for (std::size_t k = 0; k < kNamedEscapes.size(); ++k) bits[static_cast<unsigned char>(kNamedEscapes[k])] = 1u << k;
  bits['+'] = kPlusBit;
  return bits;
}();

// The next byte at or after a position that may begin an escape: the
// nearest of the next "\", "%" (and "+"), each found by the library's fast
// scan and kept until it is passed.
class EscapeScan {
 public:
  EscapeScan(std::string_view text, bool blank) : text_(text), count_(blank ? 3 : 2) {}

  std::size_t next(std::size_t from) {
    // Escapes often come one after another.
    if (from < text_.size() && is_escape(text_[from])) return from;
    std::size_t best = text_.size();
    for (int k = 0; k < count_; ++k) {
      std::size_t& at = next_[k];
      if (at < from || at == kNever) {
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
  static constexpr std::array<char, 3> kBytes = {'\\', '%', '+'};

  std::string_view text_;
  int count_;  // how many of kBytes are looked for
  std::array<std::size_t, 3> next_ = {kNever, kNever, kNever};
};

// Whether `needle` holds `reading`'s bytes from `index` on.
bool holds_at(const std::string& needle, std::size_t index, const Reading& reading) {
  if (reading.length == 1) return index < needle.size() && needle[index] == reading.bytes[0];
  return index + reading.length <= needle.size() &&
         std::memcmp(needle.data() + index, reading.bytes.data(), reading.length) == 0;
}

// A set of bytes, cleared by taking back what was added.
class ByteSet {
 public:
  void add(unsigned char b) {
    if (has_[b]) return;
    has_[b] = true;
    added_[count_++] = b;
  }
  bool has(unsigned char b) const { return has_[b]; }
  std::size_t size() const { return count_; }
  unsigned char operator[](std::size_t i) const { return added_[i]; }
  void clear() {
    for (std::size_t i = 0; i < count_; ++i) has_[added_[i]] = false;
    count_ = 0;
  }

 private:
  std::array<bool, 256> has_{};
  std::array<unsigned char, 256> added_{};
  std::size_t count_ = 0;
};

// What the search keeps of a needle while it reads a text.
struct Track {
  std::uint32_t waiting = 0;        // its partials waiting ahead
  std::size_t furthest = 0;         // the furthest position one of them was put at
  std::int32_t stretch = -1;        // its stretch in `stretches_`, -1 while it has none
  std::size_t prefix_at = kNever;   // the text before prefix_at ends with the needle's first
  std::size_t prefix_length = 0;    // prefix_length bytes, and with no longer prefix of it
  std::uint64_t count_stamp = 0;    // `count` is of the escape byte whose stamp this is
  std::uint32_t count = 0;          // its partials there
  bool touched = false;             // set in this search (and to be set back after it)
};

// A needle followed as a stretch (see escaped_search.h).
struct Stretch {
  std::uint32_t needle = 0;
  std::size_t begin = 0;      // the earliest start of a reading it holds
  std::size_t reach = 0;      // the furthest position a reading of the needle's bytes from inside it ends at
  std::size_t walked = 0;     // the next position to read
  std::size_t held_to = 0;    // the bytes from `walked` up to held_to are bytes of the needle
  std::size_t hexless_to = 0;  // and hold no hex digit up to hexless_to (when it is past `walked`)
  bool whole = false;         // some path through it reads the needle's length
  // By position % kStretchRing: 1 + the most bytes of the needle a path in
  // the stretch reads up to that position; 0 for none yet.
  std::vector<std::uint64_t> most;
};

// Marks in `cover` every occurrence of a needle that holds an escape. The
// text is read at each escape byte in turn from `first` on; the needles read
// partly up to an escape byte wait there (`PartialsAhead`).
//
// One per thread (a `ThreadScratch`), which keeps its reader and buffers for
// its next text, so that a text allocates nothing once the thread has masked
// one like it; between searches every member is as a new one's, but for what
// it holds allocated.
class EscapedSearch {
 public:
  EscapedSearch() = default;
  EscapedSearch(const EscapedSearch&) = delete;
  EscapedSearch& operator=(const EscapedSearch&) = delete;

  void run(std::string_view text, const Prepared& prepared, Cover& cover, EscapeScan& scan, std::size_t first) {
    // Sets the search back however it ends (also out of memory).
    struct Finish {
      EscapedSearch& search;
      ~Finish() { search.finish(); }
    } finish{*this};
    text_ = text;
    prepared_ = &prepared;
    cover_ = &cover;
    scan_ = &scan;
    ++search_;
    here_at_ = kNever;
    hexless_to_ = 0;
    if (seen_.size() < needles().size()) seen_.resize(needles().size());
    if (tracks_.size() < needles().size()) tracks_.resize(needles().size());
    reader_.start(text);
    read_from(first);
  }

 private:
  // Leaves the search as a new one.
  void finish() noexcept {
    if (!stretches_.empty()) stretched_holding_.fill(0);  // (when the search did not end)
    for (const std::uint32_t n : touched_) tracks_[n] = Track{};
    touched_.clear();
    stretches_.clear();
    ahead_.clear();
    read_.clear();
    here_.clear();
    crowded_.clear();
  }

  const std::vector<Needle>& needles() const { return prepared_->needles; }

  void read_from(std::size_t at) {
    while (at < text_.size()) {
      if (!stretches_.empty()) {
        walk_stretches(at);
        // Nothing waits, and the escape bytes up to `quiet` can begin no
        // needle but those followed as stretches: they are read only by the
        // stretches, up to there or to where one ends (its needle is then
        // looked for at each escape byte again).
        if (!stretches_.empty() && ahead_.empty() && crowded_.empty()) {
          if (const std::size_t quiet = quiet_until(at); quiet > at) {
            at = scan_->next(walk_stretches_on(quiet));
            continue;
          }
        }
      }
      now_ = at;
      here_.clear();
      if (stretches_.size() == needles().size()) {
        take_waiting(at);
        if (ahead_.empty()) {
          // Every needle is followed as a stretch and nothing waits:
          // nothing is read at the escape bytes until a stretch ends.
          at = scan_->next(walk_stretches_on(text_.size()));
          continue;
        }
      } else {
        reader_.forget_some();
        read_here(at);
        // The needles that begin here wait here too, so that each needle
        // and index is taken once.
        if (here_readings_.size() > 1) start_at(at);
        take_waiting(at);
        make_stretches(at);
      }
      for (const Partial& p : here_) {
        const std::string& needle = needles()[p.needle].text;
        for (const Reading& r : here_readings_) {
          if (holds_at(needle, p.index, r)) follow(p.needle, r.end, p.index + r.length, p.start);
        }
      }
      if (!stretches_.empty()) walk_stretches(at + 1);
      at = scan_->next(at + 1);
    }
    walk_stretches(text_.size());
    while (!stretches_.empty()) close_stretch(stretches_.size() - 1);
  }

  Track& track(std::uint32_t n) {
    Track& t = tracks_[n];
    if (!t.touched) {
      t.touched = true;
      touched_.push_back(n);
    }
    return t;
  }

  // Sets `here_readings_` to the readings from `at`: a "+" reads as itself
  // and as a blank; other escape bytes as the reader says.
  void read_here(std::size_t at) {
    here_at_ = at;
    if (text_[at] == '+') {
      plus_readings_ = {Reading::of_byte('+', at + 1), Reading::of_byte(' ', at + 1)};
      here_readings_ = plus_readings_;
      return;
    }
    const auto [first, last] = reader_.readings(at, SecretSet::kUnescapeLevels);
    here_readings_ = std::span<const Reading>(&reader_.reading(first), last - first);
  }

  // Takes into `here_` the needles waiting at `at`; those followed as
  // stretches now go on there.
  void take_waiting(std::size_t at) {
    if (ahead_.empty()) return;
    ahead_.take(at, here_);
    for (const Partial& p : here_) --tracks_[p.needle].waiting;
    hand_to_stretches(at);
  }

  // Moves the partials in `here_` whose needles are followed as stretches
  // into their stretches.
  void hand_to_stretches(std::size_t at) {
    std::size_t kept = 0;
    for (const Partial& p : here_) {
      const Track& t = tracks_[p.needle];
      if (t.stretch >= 0) {
        seed(stretches_[static_cast<std::size_t>(t.stretch)], at, p.index, p.start);
      } else {
        here_[kept++] = p;
      }
    }
    here_.resize(kept);
  }

  // Follows `needle` read up to `index` from `at` on, a byte as itself at a
  // time, to its end (an occurrence) or to the next escape byte.
  void follow(std::uint32_t n, std::size_t at, std::size_t index, std::size_t start) {
    const std::string& needle = needles()[n].text;
    while (index < needle.size() && at < text_.size() && text_[at] == needle[index] && !scan_->is_escape(text_[at])) {
      ++at;
      ++index;
    }
    if (index == needle.size()) {
      cover_->set(start, at);
    } else if (at < text_.size() && scan_->is_escape(text_[at])) {
      wait(n, at, index, start);
    }
  }

  // Puts needle `n` read up to `index` from `start` at the escape byte `at`
  // (the one being read, or one ahead).
  void wait(std::uint32_t n, std::size_t at, std::size_t index, std::size_t start) {
    if (!ahead_.put(now_, at, {n, static_cast<std::uint32_t>(index), start})) return;
    Track& t = track(n);
    if (++t.waiting == kMostWaiting + 1) crowded_.push_back(n);
    t.furthest = std::max(t.furthest, at);
  }

  // Puts at `at` each needle that a reading there other than the byte itself
  // may go on, at each prefix of it that the text ends with there.
  void start_at(std::size_t at) {
    // A "+" reads as a blank besides itself, which no needle holds after the
    // byte before it: the common case of form-encoded text.
    if (text_[at] == '+' && !prepared_->blank_first &&
        (at == 0 || !prepared_->before_blank[static_cast<unsigned char>(text_[at - 1])])) {
      return;
    }
    ByteSet& read = read_;  // the first bytes of those readings
    for (const Reading& r : here_readings_) {
      if (r.is_itself(at, text_[at])) continue;
      const auto b = static_cast<unsigned char>(r.bytes[0]);
      if (prepared_->held(b)) read.add(b);
    }
    if (read.size() == 0) return;

    // A needle goes on here after its first bytes as they stand, the last of
    // which is the byte before, or from its first byte.
    const auto before = static_cast<unsigned char>(at > 0 ? text_[at - 1] : 0);
    for (std::size_t k = 0; k < read.size(); ++k) {
      const unsigned char b = read[k];
      for (std::uint32_t h = prepared_->held_from[b]; h < prepared_->held_from[b + 1]; ++h) {
        const std::uint32_t n = prepared_->holders[h];
        if (seen_[n].search == search_ && seen_[n].at == at) continue;
        seen_[n] = {search_, at};
        if (tracks_[n].stretch >= 0) continue;
        const Needle& needle = needles()[n];
        if ((at == 0 || !needle.holds[before]) && !read.has(static_cast<unsigned char>(needle.text[0]))) continue;
        add_prefixes(n, at, read);
      }
    }
    read.clear();
  }

  // Puts at `at` needle `n` at each length i for which the text before `at`
  // ends with its first i bytes and its byte i is one of `read`.
  void add_prefixes(std::uint32_t n, std::size_t at, const ByteSet& read) {
    const Needle& needle = needles()[n];
    const std::string& s = needle.text;
    if (s.size() <= kShortNeedle) {
      // Few places: compare the text before each.
      std::array<std::size_t, 4> places{};
      std::size_t count = 0;
      for (std::size_t i = 0; i < s.size() && i <= at && count <= places.size(); ++i) {
        if (!read.has(static_cast<unsigned char>(s[i]))) continue;
        if (count < places.size()) places[count] = i;
        ++count;
      }
      if (count <= places.size()) {
        for (std::size_t k = 0; k < count; ++k) {
          const std::size_t i = places[k];
          if (std::memcmp(text_.data() + at - i, s.data(), i) == 0)
            wait(n, at, i, at - i);
        }
        return;
      }
    }
    // Many, or far in: the longest prefix of the needle that the text ends
    // with there and its borders are all the prefixes it ends with; a walk
    // down them skips those whose next byte is not read a run at a time.
    std::size_t c = prefix_before(n, at);
    std::size_t added = 0;
    while (true) {
      if (read.has(static_cast<unsigned char>(s[c]))) {
        if (++added > most_alive(n)) {
          crowded_.push_back(n);  // a stretch from here holds the rest
          return;
        }
        wait(n, at, c, at - c);
        if (c == 0) return;
        c = needle.border_of(c);
      } else {
        c = needle.other[c];
        if (c == Needle::kNone) return;
      }
    }
  }

  // The length of the longest proper prefix of needle `n` that the text
  // before `at` ends with (a whole needle there is an occurrence as it
  // stands, found elsewhere), carried on from where it was last asked (calls
  // come in order of `at`), so that a needle costs a step per byte of the
  // text at most.
  std::size_t prefix_before(std::uint32_t n, std::size_t at) {
    const Needle& needle = needles()[n];
    const std::string& s = needle.text;
    Track& t = track(n);
    std::size_t from = at - std::min(at, s.size() - 1);
    std::size_t k = 0;
    if (t.prefix_at != kNever && t.prefix_at <= at && t.prefix_at >= from) {
      from = t.prefix_at;
      k = t.prefix_length;
    }
    for (std::size_t q = from; q < at; ++q) {
      while (k > 0 && (k == s.size() || text_[q] != s[k])) k = needle.border_of(k);
      if (text_[q] == s[k]) ++k;
    }
    t.prefix_at = at;
    t.prefix_length = k;
    return k == s.size() ? needle.border_of(k) : k;
  }

  // Follows as stretches from `at` the needles with too many partials there,
  // too many waiting ahead, or too many begun here; their partials leave
  // `here_` for their stretches.
  void make_stretches(std::size_t at) {
    if (here_.size() > kMostAliveLong) {
      const std::uint64_t stamp = ++count_stamps_;
      for (const Partial& p : here_) {
        Track& t = track(p.needle);
        if (t.count_stamp != stamp) {
          t.count_stamp = stamp;
          t.count = 0;
        }
        if (++t.count == most_alive(p.needle) + 1) crowded_.push_back(p.needle);
      }
    }
    if (crowded_.empty()) return;
    for (const std::uint32_t n : crowded_) {
      if (tracks_[n].stretch < 0) begin_stretch(n, at);
    }
    crowded_.clear();
    hand_to_stretches(at);
  }

  std::size_t most_alive(std::uint32_t n) const {
    return needles()[n].text.size() > kShortNeedle ? kMostAliveLong : kMostAlive;
  }

  void begin_stretch(std::uint32_t n, std::size_t at) {
    Track& t = tracks_[n];
    Stretch s;
    if (!spare_rings_.empty()) {
      s.most = std::move(spare_rings_.back());
      spare_rings_.pop_back();
    } else {
      s.most.assign(kStretchRing, 0);
    }
    s.needle = n;
    s.begin = at;
    s.reach = std::max(at, t.waiting > 0 ? t.furthest : 0);
    s.walked = at;
    s.held_to = at;
    s.hexless_to = at;
    // A reading that takes the escape byte here as itself (and the text
    // before it as the needle's first bytes) begins no partial before its
    // first escape, which may come later in the stretch.
    const std::size_t k = prefix_before(n, at);
    if (k > 0) seed(s, at, k, at - k);
    t.stretch = static_cast<std::int32_t>(stretches_.size());
    stretches_.push_back(std::move(s));
    count_stretched(n, 1);
  }

  // Counts needle `n` in or out of stretched_holding_ (`by` 1 or -1).
  void count_stretched(std::uint32_t n, int by) {
    const Needle& needle = needles()[n];
    for (std::size_t b = 0; b < 256; ++b) {
      if (needle.holds[b]) stretched_holding_[b] += static_cast<std::uint32_t>(by);
    }
  }

  // A reading of `index` bytes of the stretch's needle, from `start`, up to `at`.
  void seed(Stretch& s, std::size_t at, std::size_t index, std::size_t start) {
    s.begin = std::min(s.begin, start);
    extend(s, s.most.data(), needles()[s.needle].text.size() + 1, at, index + 1);
  }

  // A path through the stretch that reads `value` - 1 bytes of its needle
  // up to `at` (`whole`: 1 + the needle's length; the slots of `most`, which
  // is `s.most.data()`, hold 1 + a count of bytes).
  static void extend(Stretch& s, std::uint64_t* most, std::uint64_t whole, std::size_t at, std::uint64_t value) {
    if (value >= whole) {
      s.whole = true;
      value = whole;
    }
    std::uint64_t& slot = most[at & (kStretchRing - 1)];
    slot = std::max(slot, value);
    s.reach = std::max(s.reach, at);
  }

  // Reads every stretch up to `to`; returns the first position at which one
  // ended (`to` when none did).
  std::size_t walk_stretches_on(std::size_t to) {
    std::size_t first_end = to;
    for (std::size_t i = 0; i < stretches_.size();) {
      if (walk(stretches_[i], to)) {
        ++i;
      } else {
        first_end = std::min(first_end, stretches_[i].walked);
        close_stretch(i);
      }
    }
    return first_end;
  }

  void walk_stretches(std::size_t to) {
    for (std::size_t i = 0; i < stretches_.size();) {
      const Stretch& s = stretches_[i];
      if ((s.walked >= to && s.walked <= s.reach) || walk(stretches_[i], to)) {
        ++i;
      } else {
        close_stretch(i);
      }
    }
  }

  // Reads the stretch up to `to`; false once it has ended at or before `to`.
  bool walk(Stretch& s, std::size_t to) {
    const Needle& needle = needles()[s.needle];
    const std::uint64_t whole = needle.text.size() + 1;
    std::uint64_t* most = s.most.data();
    constexpr std::size_t kMask = kStretchRing - 1;
    std::size_t p = s.walked;
    while (p < to) {
      if (p > s.reach) {
        s.walked = p;
        return false;
      }
      // (A walk of a few bytes, between escape bytes the search reads, is
      // read a byte at a time.)
      if (to - p >= kHeldWalk) {
        if (const std::size_t held_to = held_well_ahead(s, needle, p, to); held_to > p) {
          p = read_held(s, most, whole, p, held_to);
          continue;
        }
      }
      // 1 + the most bytes of the needle read up to p (a reading may begin
      // anywhere).
      const std::uint64_t here = std::max<std::uint64_t>(most[p & kMask], 1);
      most[p & kMask] = 0;
      const char c = text_[p];
      const bool held = needle.holds[static_cast<unsigned char>(c)];
      if (held) extend(s, most, whole, p + 1, here + 1);
      if (!scan_->is_escape(c) || (held && held_ahead(s, needle, p))) {
        ++p;
        continue;
      }
      if (c == '+') {  // besides itself, a blank
        if (needle.holds[' ']) extend(s, most, whole, p + 1, here + 1);
        ++p;
        continue;
      }
      // An escape whose readings may go further than the needle's bytes as
      // they stand, or read more of them.
      for (const Reading& r : readings_of(p)) {
        if (r.is_itself(p, c)) continue;
        bool all = true;
        for (std::size_t k = 0; k < r.length; ++k) all = all && needle.holds[static_cast<unsigned char>(r.bytes[k])];
        if (all) extend(s, most, whole, r.end, here + r.length);
      }
      ++p;
    }
    s.walked = p;
    // The position the search reads next is past it: it has ended.
    return p <= s.reach;
  }

  // The position (<= `to`) before which every byte of the text is one of the
  // needle's, as is every byte from there on for longer than a reading
  // spans (or to the text's end); `p` when there is none such after it.
  [[gnu::noinline]] std::size_t held_well_ahead(Stretch& s, const Needle& needle, std::size_t p, std::size_t to) {
    if (s.held_to < p) s.held_to = p;
    const std::size_t most_to = std::min(text_.size(), to + kReadAhead + 1);
    while (s.held_to < most_to && needle.holds[static_cast<unsigned char>(text_[s.held_to])]) ++s.held_to;
    if (s.held_to == text_.size()) return to;
    return s.held_to > p + kReadAhead ? std::min(to, s.held_to - kReadAhead) : p;
  }

  // Reads the stretch from `p` up to `stop` over bytes of the needle that
  // held_well_ahead found: each read as itself (the readings of an escape
  // among them read no further nor more), a byte more on each path.
  [[gnu::noinline]] static std::size_t read_held(Stretch& s, std::uint64_t* most, std::uint64_t whole, std::size_t p, std::size_t stop) {
    constexpr std::size_t kMask = kStretchRing - 1;
    std::uint64_t value = std::max<std::uint64_t>(most[p & kMask], 1);
    while (p < stop) {
      most[p & kMask] = 0;
      ++p;
      if (value + 1 >= whole) s.whole = true;
      value = std::min(std::max(value + 1, most[p & kMask]), whole);
    }
    most[p & kMask] = value;
    s.reach = std::max(s.reach, p);
    return p;
  }

  // Whether the bytes from `p` on are bytes of the needle as they stand for
  // longer than any reading from `p` spans (or to the text's end): then
  // reading them one by one reads as far and as much as any escape there.
  // A reading spans less than kReadAhead bytes, and less than kHexlessReach
  // where no hex digit stands that far.
  bool held_ahead(Stretch& s, const Needle& needle, std::size_t p) {
    if (s.held_to < p) s.held_to = p;
    while (s.held_to < text_.size() && s.held_to <= p + kReadAhead &&
           needle.holds[static_cast<unsigned char>(text_[s.held_to])]) {
      ++s.held_to;
    }
    if (s.held_to == text_.size() || s.held_to > p + kReadAhead) return true;
    if (s.held_to < p + kHexlessReach) return false;
    if (s.hexless_to < p) s.hexless_to = p;
    while (s.hexless_to < p + kHexlessReach && digit_of(text_[s.hexless_to], 16) < 0) ++s.hexless_to;
    return s.hexless_to >= p + kHexlessReach;
  }

  // A position up to which no escape byte from `at` on can begin a needle
  // that is not followed as a stretch (`at` when that may not hold): all of
  // them, when every needle is; else the escape bytes whose readings read
  // no hex digit (a run of backslashes, "+" and "%", ...), where every
  // reading but the byte itself is a blank (for a "+") or what a backslash
  // names ("\\", "\n", "\/", ...: the run's bytes tell which), when no such
  // needle holds any of those.
  [[gnu::noinline]] std::size_t quiet_until(std::size_t at) {
    if (stretches_.size() == needles().size()) return text_.size();
    if (at >= hexless_to_) {
      // The run of bytes without a hex digit from `at` (an escape byte,
      // which is none), and which of "+" and the bytes a backslash names
      // it holds (bit k for kNamedEscapes[k], the last bit for "+").
      hexless_to_ = at;
      hexless_holds_ = 0;
      while (hexless_to_ < text_.size() && digit_of(text_[hexless_to_], 16) < 0) {
        hexless_holds_ |= kNamedOrPlus[static_cast<unsigned char>(text_[hexless_to_])];
        ++hexless_to_;
      }
    }
    auto free_holds = [this](char c) {
      const auto b = static_cast<unsigned char>(c);
      return prepared_->held_from[b + 1] - prepared_->held_from[b] > stretched_holding_[b];
    };
    if ((hexless_holds_ & kPlusBit) != 0 && free_holds(' ')) return at;
    if ((hexless_holds_ & 1u) != 0) {  // a backslash
      for (std::size_t k = 0; k < kNamedEscapes.size(); ++k) {
        if ((hexless_holds_ >> k & 1u) != 0 && free_holds(kNamedMeanings[k])) return at;
      }
    }
    // Those from further back than kHexlessReach before the run's end read
    // only the run.
    if (hexless_to_ == text_.size()) return text_.size();
    return hexless_to_ - at > kHexlessReach ? hexless_to_ - kHexlessReach : at;
  }

  std::span<const Reading> readings_of(std::size_t p) {
    if (p == here_at_) return here_readings_;
    reader_.forget_some();  // (a stretch read on alone reads many bytes on end)
    read_here(p);
    return here_readings_;
  }

  void close_stretch(std::size_t i) {
    Stretch& s = stretches_[i];
    if (s.whole) cover_->set(s.begin, std::min(s.reach, text_.size()));
    tracks_[s.needle].stretch = -1;
    count_stretched(s.needle, -1);
    spare_rings_.push_back(std::move(s.most));
    std::fill(spare_rings_.back().begin(), spare_rings_.back().end(), 0);
    if (i + 1 != stretches_.size()) {
      stretches_[i] = std::move(stretches_.back());
      tracks_[stretches_[i].needle].stretch = static_cast<std::int32_t>(i);
    }
    stretches_.pop_back();
  }

  // The search of the text being read.
  std::string_view text_;
  const Prepared* prepared_ = nullptr;
  Cover* cover_ = nullptr;
  EscapeScan* scan_ = nullptr;
  std::uint64_t search_ = 0;  // counts the searches, which tell seen_'s marks apart
  // Kept from one search to the next (empty between them).
  EscapeReader reader_;
  PartialsAhead ahead_;                // the needles waiting at escape bytes ahead
  ByteSet read_;                       // start_at's, empty between its calls
  std::vector<Partial> here_;          // those at the escape byte being read
  struct Seen {
    std::uint64_t search = 0;
    std::size_t at = 0;
  };
  std::vector<Seen> seen_;             // for each needle, the last search and escape byte it was started at
  std::vector<Track> tracks_;          // for each needle
  std::vector<std::uint32_t> touched_;  // the needles whose track this search set
  std::vector<std::uint32_t> crowded_;  // needles to follow as stretches from the next escape byte read
  std::vector<Stretch> stretches_;
  std::vector<std::vector<std::uint64_t>> spare_rings_;
  // The readings from here_at_: in the reader's arena (which the next read
  // elsewhere may move), or in plus_readings_.
  std::span<const Reading> here_readings_;
  std::array<Reading, 2> plus_readings_;
  std::size_t here_at_ = kNever;
  std::size_t now_ = 0;                        // the escape byte being read
  // The stretches' needles that hold each byte (the others are read at
  // escape bytes).
  std::array<std::uint32_t, 256> stretched_holding_{};
  // quiet_until's: the text from the last escape byte it looked at up to
  // hexless_to_ holds no hex digit, and the bytes of kNamedOrPlus.
  std::size_t hexless_to_ = 0;
  unsigned hexless_holds_ = 0;
  std::uint64_t count_stamps_ = 0;
};

}  // namespace

void find_escaped(std::string_view text, const Prepared& prepared, Cover& cover) {
  EscapeScan scan(text, prepared.blank);
  const std::size_t first = scan.next(0);
  if (first >= text.size()) return;
  const ThreadScratch<EscapedSearch> search;
  search->run(text, prepared, cover, scan, first);
}

}  // namespace brevanta::secret_index
