// The secrets of a `SecretSet` prepared for its search, and the bytes of a
// text that occurrences cover (stand-in client library; internal to
// secret_set.cc and escaped_search.cc, see secret_set.h for the forms).
//
// Immutable once made (`Needle`, `Prepared`): shared by every thread that
// masks with the set. A `Cover` belongs to one search of one text.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace brevanta::secret_index {

// One text looked for: a secret, or one of its own escapes undone.
struct Needle {
  std::string text;
  std::size_t anchor = 0;  // the index of the byte it is looked for by (its rarest)
  std::size_t period = 0;  // its smallest period (its length when it does not repeat)
  // border[i]: the length of the longest proper prefix of text[0, i] that is
  // also its suffix (the prefix function of Knuth, Morris and Pratt).
  std::vector<std::uint32_t> border;
  // other[i] for a prefix length i < text.size(): the first length after i
  // in the chain of borders (i, the longest border of text[0, i), its
  // longest border, ... 0) whose next byte differs from text[i]; kNone when
  // none does. The lengths of a chain fall in a few arithmetic runs (a
  // logarithm of its length), along each of which they share their next
  // byte, so a walk that skips by it takes a step or two per run.
  static constexpr std::uint32_t kNone = 0xffffffffu;
  std::vector<std::uint32_t> other;
  std::array<bool, 256> holds{};  // the bytes it holds

  // The longest border of text[0, i), for 0 < i <= text.size().
  std::uint32_t border_of(std::size_t i) const { return border[i - 1]; }
};

Needle prepare(std::string text);

// The secrets prepared for the search.
struct Prepared {
  std::vector<Needle> needles;  // the secrets, and their forms with their own escapes undone
  std::size_t long_from = 0;    // needles[long_from] on are longer than a short compare (secret_set.cc)
  // The needles that hold each byte b: holders[held_from[b], held_from[b + 1]).
  std::array<std::uint32_t, 257> held_from{};
  std::vector<std::uint32_t> holders;
  bool blank = false;  // some needle holds a blank ("+" may stand for it)
  // Where a blank stands in a needle: first, or after one of these bytes (a
  // "+" can go on no needle after other bytes).
  bool blank_first = false;
  std::array<bool, 256> before_blank{};

  bool held(unsigned char b) const { return held_from[b] != held_from[b + 1]; }
};

// The runs of a text's bytes that occurrences cover: a list of runs while
// they are few (most lines hold none or one), one bit per byte of the text
// once they are many, so that neither takes more than an eighth of the
// text's size.
class Cover {
 public:
  explicit Cover(std::size_t size) : size_(size) {}

  bool empty() const { return runs_.empty() && words_.empty(); }

  // Marks [begin, end).
  void set(std::size_t begin, std::size_t end);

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
  void set_bits(std::size_t begin, std::size_t end);
  // The first marked (`marked`) or unmarked byte at or after `from`; `size_`
  // when there is none.
  std::size_t next(std::size_t from, bool marked) const;

  std::size_t size_;
  std::vector<std::pair<std::size_t, std::size_t>> runs_;  // [begin, end), in no order; unused once words_ is
  std::vector<std::uint64_t> words_;                       // one bit per byte, made when runs_ grows too long
  bool sorted_ = false;
};

}  // namespace brevanta::secret_index
