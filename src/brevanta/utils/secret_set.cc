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
#include "brevanta/utils/secret_set.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>

#include "brevanta/utils/escape_reader.h"
#include "brevanta/utils/log_secrets.h"

namespace brevanta {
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

}  // namespace brevanta
