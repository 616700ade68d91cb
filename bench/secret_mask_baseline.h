// The search that masked secrets at eaa1fc3, kept as the baseline of
// secret_mask_bench: it reads a line's escapes once, greedily from the left,
// up to three times over, and searches each reading.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brevanta/utils/log_secrets.h"

namespace secret_mask_baseline {
namespace detail {

struct Needle {
  std::string text;
  std::size_t anchor = 0;
  std::size_t period = 0;
};

// How rare a byte is in log text: higher is rarer. Blanks and lower-case
// letters fill most lines (the letters ranked by how common they are in
// English words); digits and common separators are frequent too.
inline int rarity(unsigned char c) {
  static constexpr std::string_view kLettersByUse = "etaoinshrdlcumwfgypbvkjxqz";
  if (c == ' ') return 0;
  if (c >= 'a' && c <= 'z') return 1 + static_cast<int>(kLettersByUse.find(static_cast<char>(c)));
  if (c == '-' || c == '.' || c == '_' || c == '/' || c == ':' || c == ',' || c == '=') return 30;
  if (c >= '0' && c <= '9') return 31;
  if (c >= 'A' && c <= 'Z') return 32;
  return 33;
}

inline Needle prepare(std::string text) {
  Needle needle;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (rarity(static_cast<unsigned char>(text[i])) > rarity(static_cast<unsigned char>(text[needle.anchor]))) {
      needle.anchor = i;
    }
  }
  // The smallest period: the length less that of the longest proper prefix
  // that is also a suffix (the prefix function of Knuth, Morris and Pratt).
  std::vector<std::size_t> border(text.size(), 0);
  for (std::size_t i = 1; i < text.size(); ++i) {
    std::size_t k = border[i - 1];
    while (k > 0 && text[i] != text[k]) k = border[k - 1];
    if (text[i] == text[k]) ++k;
    border[i] = k;
  }
  needle.period = text.size() - border.back();
  needle.text = std::move(text);
  return needle;
}

// ---- Escapes.

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool is_octal(char c) { return c >= '0' && c <= '7'; }

// One step of undoing escapes: the byte that `text` from `i` on stands for,
// and how many bytes of it stand for that byte.
struct Step {
  char byte;
  std::size_t length;
};

inline Step unescape_step(std::string_view text, std::size_t i) {
  const char c = text[i];
  const std::size_t left = text.size() - i;
  if (c == '%' && left >= 3) {
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high >= 0 && low >= 0) return {static_cast<char>(high * 16 + low), 3};
  }
  if (c != '\\' || left < 2) return {c, 1};
  const char e = text[i + 1];
  switch (e) {
    case '\\':
    case '\'':
    case '"':
    case '?':
      return {e, 2};
    case 'n':
      return {'\n', 2};
    case 'r':
      return {'\r', 2};
    case 't':
      return {'\t', 2};
    default:
      break;
  }
  if (is_octal(e)) {
    unsigned value = 0;
    std::size_t n = 1;
    for (; n <= 3 && n < left && is_octal(text[i + n]); ++n)
      value = value * 8 + static_cast<unsigned>(text[i + n] - '0');
    return {static_cast<char>(value & 0xffu), n};
  }
  if (e == 'x' && left >= 3 && hex_value(text[i + 2]) >= 0) {
    int value = hex_value(text[i + 2]);
    std::size_t n = 3;
    if (left >= 4 && hex_value(text[i + 3]) >= 0) {
      value = value * 16 + hex_value(text[i + 3]);
      n = 4;
    }
    return {static_cast<char>(value), n};
  }
  return {c, 1};
}

inline bool may_hold_escapes(std::string_view text) {
  return std::memchr(text.data(), '\\', text.size()) != nullptr ||
         std::memchr(text.data(), '%', text.size()) != nullptr;
}

// `text` with its escapes undone once; false when it holds none.
inline bool unescape(std::string_view text, std::string& out) {
  out.clear();
  if (!may_hold_escapes(text)) return false;
  out.reserve(text.size());
  bool changed = false;
  for (std::size_t i = 0; i < text.size();) {
    const Step step = unescape_step(text, i);
    changed = changed || step.length > 1;
    out.push_back(step.byte);
    i += step.length;
  }
  return changed;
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
inline std::size_t repeat_length(const char* data, std::size_t at, std::size_t period, std::size_t size) {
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
inline void find(std::string_view text, const Needle& needle, Cover& cover) {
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

// Marks in `cover` (of `text`) the bytes whose unescaped form `inner_cover`
// (of `text` unescaped once) marks.
inline void project(std::string_view text, Cover& inner_cover, Cover& cover) {
  std::size_t i = 0;  // in `text`
  std::size_t j = 0;  // in its unescaped form: the byte that `text` from `i` on stands for
  inner_cover.for_each_run([&](std::size_t begin, std::size_t end) {
    for (; j < begin; ++j) i += unescape_step(text, i).length;
    const std::size_t from = i;
    for (; j < end; ++j) i += unescape_step(text, i).length;
    cover.set(from, i);
  });
}

// Marks in `cover` every byte of `text` that holds a needle in any form:
// as it is, and with its escapes undone up to `levels` times.
inline void find_all(std::string_view text, const std::vector<Needle>& needles, int levels, Cover& cover) {
  for (const Needle& needle : needles) find(text, needle, cover);
  if (levels == 0) return;
  std::string inner;
  if (!unescape(text, inner)) return;
  Cover inner_cover(inner.size());
  find_all(inner, needles, levels - 1, inner_cover);
  if (!inner_cover.empty()) project(text, inner_cover, cover);
}

}  // namespace detail

// The search at eaa1fc3, as it was.
class SecretSet {
 public:
  static constexpr int kUnescapeLevels = 3;

  explicit SecretSet(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
    using namespace detail;
    secrets_.erase(std::remove(secrets_.begin(), secrets_.end(), std::string()), secrets_.end());
    std::sort(secrets_.begin(), secrets_.end());
    secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
    std::vector<std::string> texts = secrets_;
    for (const std::string& secret : secrets_) {
      longest_ = std::max(longest_, secret.size());
      std::string text = secret;
      std::string inner;
      // An unescaped form shorter than the shortest secret worth masking
      // ("%41" is "A") would hide that text in every line.
      for (int level = 0;
           level < kUnescapeLevels && unescape(text, inner) && inner.size() >= brevanta::logging::kMinLogSecretLength;
           ++level) {
        texts.push_back(inner);
        text.swap(inner);
      }
    }
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    needles_.reserve(texts.size());
    for (std::string& text : texts) needles_.push_back(detail::prepare(std::move(text)));
  }

  std::string mask(std::string text) const {
    using namespace detail;
    if (needles_.empty() || text.empty()) return text;
    Cover cover(text.size());
    find_all(text, needles_, kUnescapeLevels, cover);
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

 private:
  std::vector<std::string> secrets_;
  std::size_t longest_ = 0;
  std::vector<detail::Needle> needles_;
};

}  // namespace secret_mask_baseline
