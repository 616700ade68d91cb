// A fixed set of secrets to hide in texts; see secret_set.h.
//
// The search runs in two parts. Occurrences that stand as the secret's own
// bytes are found by a fast scan for each secret (here); those that hold an
// escape by reading the text from its escape bytes on (escaped_search.h).
#include "brevanta/utils/secret_set.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "brevanta/utils/escape_reader.h"
#include "brevanta/utils/escaped_search.h"
#include "brevanta/utils/log_secrets.h"
#include "brevanta/utils/secret_index.h"

namespace brevanta {
namespace {

using secret_index::Cover;
using secret_index::Needle;
using secret_index::Prepared;
using secret_index::prepare;

// ---- A secret's own escapes.

// Adds to `texts` the forms a platform may echo `secret` in once it has
// undone its escapes ("%2A" as "*", a signature's "+" as a blank, "\u00e9"
// as UTF-8), up to `SecretSet::kUnescapeLevels` times over, each level read
// once as a decoder reads it: every escape undone, or every one but "+",
// "\/" and "\u" (as a URL's path and a C string keep them), each level by
// either decoder (a form decoder, then a path's: "%2B%2541" is "+%41",
// then "+A"). One reading of each is enough: the search reads each escape
// an echo keeps as what it stands for, and a "+" both as itself and as a
// blank, so an echo that undid some kinds of escape and kept the others is a
// form of the secret with all of them undone; the second reading only
// reaches echoes escaped again one level deeper (reading a kept "+" as a
// blank takes a level). Forms shorter than `logging::kMinLogSecretLength`
// are left out ("%41" is "A", which would hide that letter in every line),
// and not undone further (undoing never lengthens a text).
void add_undone_forms(const std::string& secret, std::vector<std::string>& texts, int level = 0) {
  if (level == SecretSet::kUnescapeLevels || secret.find_first_of("\\%+") == std::string::npos) return;
  std::string every;
  for (const unsigned kinds : {unsigned{kEveryEscape}, unsigned{kPercentEscape | kBackslashEscape}}) {
    std::string undone;
    if (undo_escapes(secret, kinds, undone) == 0 || undone.size() < logging::kMinLogSecretLength) continue;
    // (Both decoders leave the same text when it holds no "+", "\/" nor
    // "\u": it is undone further once.)
    if (kinds == kEveryEscape) {
      every = undone;
    } else if (undone == every) {
      continue;
    }
    texts.push_back(undone);
    add_undone_forms(undone, texts, level + 1);
  }
}

// A needle up to this long is compared afresh at each place it may start.
constexpr std::size_t kShortCompare = 64;

// How many bytes `a` and `b` have in common from their start, up to `n`.
std::size_t common_length(const char* a, const char* b, std::size_t n) {
  std::size_t k = 0;
  // Long runs a block at a time (the library's compare is the fastest
  // scan), the block that differs a word at a time.
  constexpr std::size_t kBlock = 4096;
  while (k + kBlock <= n && std::memcmp(a + k, b + k, kBlock) == 0) k += kBlock;
  while (k + 8 <= n) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    if (x != y) {
      // The first byte that differs, in memory order.
      if constexpr (std::endian::native == std::endian::little) {
        return k + static_cast<std::size_t>(__builtin_ctzll(x ^ y)) / 8;
      } else {
        return k + static_cast<std::size_t>(__builtin_clzll(x ^ y)) / 8;
      }
    }
    k += 8;
  }
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

// Marks in `cover` every byte of `text` that an occurrence of `needle`
// covers. Each run of occurrences a period apart is found once and followed
// to its end, so overlapping occurrences cost no more than the bytes they
// cover. A needle of up to kShortCompare bytes is compared afresh at each
// place it may start (a constant).
[[gnu::always_inline]] inline void find_short(std::string_view text, const Needle& needle, Cover& cover) {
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
    const std::size_t repeated = common_length(data + begin + length, data + begin + length - needle.period,
                                               text.size() - begin - length);
    const std::size_t last = begin + repeated / needle.period * needle.period;
    cover.set(begin, last + length);
    // The next occurrence starts after `last + period`, which the repeat's
    // end rules out.
    from = last + needle.period + 1 + anchor;
  }
}

// The same for a longer needle, whose compares may stop far in (a value that
// repeats, echoed where the text matches it in part at many places): the
// bytes a compare found equal to the needle's first ones are not compared
// again (as Knuth, Morris and Pratt's search does), so that it costs no
// more than the text's length.
[[gnu::noinline]] void find_long(std::string_view text, const Needle& needle, Cover& cover) {
  const std::size_t length = needle.text.size();
  if (length > text.size()) return;
  const char* data = text.data();
  const char* const want = needle.text.data();
  const std::size_t anchor = needle.anchor;
  const char anchor_byte = want[anchor];
  const std::size_t end = text.size() - length + anchor + 1;
  // The text from known_begin on is known to hold the needle's first
  // `known` bytes.
  std::size_t known_begin = 0;
  std::size_t known = 0;
  for (std::size_t from = anchor; from < end;) {
    const void* hit = std::memchr(data + from, anchor_byte, end - from);
    if (hit == nullptr) return;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    const std::size_t begin = at - anchor;
    const std::size_t skip = begin == known_begin ? known : 0;
    if (std::memcmp(data + begin + skip, want + skip, length - skip) != 0) {
      // No occurrence starts before the longest border of what matched does.
      from = at + 1;
      const std::size_t matched = data[begin + skip] != want[skip]
                                      ? skip
                                      : skip + common_length(data + begin + skip, want + skip, length - skip);
      if (matched > 0) {
        known = needle.border_of(matched);
        known_begin = begin + matched - known;
        from = std::max(from, known_begin + anchor);
      }
      continue;
    }
    const std::size_t repeated = common_length(data + begin + length, data + begin + length - needle.period,
                                               text.size() - begin - length);
    const std::size_t last = begin + repeated / needle.period * needle.period;
    cover.set(begin, last + length);
    // The next occurrence starts at `last + period` or after (the repeat's
    // end rules that one out); the text from there holds the needle's first
    // bytes up to where the repeat ends.
    known_begin = last + needle.period;
    known = begin + length + repeated - known_begin;
    from = known_begin + anchor;
  }
}

// The bytes of `text` that occurrences of the secrets `index` holds cover.
Cover cover_of(const Prepared* index, std::string_view text) {
  Cover cover(text.size());
  if (index == nullptr || text.empty()) return cover;
  const Needle* const first = index->needles.data();
  const Needle* const long_from = first + index->long_from;
  const Needle* const last = first + index->needles.size();
  for (const Needle* n = first; n != long_from; ++n) find_short(text, *n, cover);
  for (const Needle* n = long_from; n != last; ++n) find_long(text, *n, cover);
  secret_index::find_escaped(text, *index, cover);
  return cover;
}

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
  const auto long_from = std::stable_partition(texts.begin(), texts.end(), [](const std::string& t) {
    return t.size() <= kShortCompare;
  });
  auto index = std::make_shared<Index>();
  index->long_from = static_cast<std::size_t>(long_from - texts.begin());
  index->needles.reserve(texts.size());
  for (std::string& text : texts) {
    const Needle& needle = index->needles.emplace_back(prepare(std::move(text)));
    for (std::size_t b = 0; b < 256; ++b) index->held_from[b + 1] += needle.holds[b] ? 1 : 0;
    index->blank = index->blank || needle.holds[' '];
    for (std::size_t i = 0; i < needle.text.size(); ++i) {
      if (needle.text[i] != ' ') continue;
      if (i == 0) {
        index->blank_first = true;
      } else {
        index->before_blank[static_cast<unsigned char>(needle.text[i - 1])] = true;
      }
    }
  }
  for (std::size_t b = 0; b < 256; ++b) index->held_from[b + 1] += index->held_from[b];
  index->holders.resize(index->held_from[256]);
  std::array<std::uint32_t, 256> next{};
  std::copy(index->held_from.begin(), index->held_from.end() - 1, next.begin());
  for (std::size_t n = 0; n < index->needles.size(); ++n) {
    for (std::size_t b = 0; b < 256; ++b) {
      if (index->needles[n].holds[b]) index->holders[next[b]++] = static_cast<std::uint32_t>(n);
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

std::vector<std::pair<std::size_t, std::size_t>> SecretSet::hidden_runs(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  cover_of(index_.get(), text).for_each_run([&runs](std::size_t begin, std::size_t end) { runs.emplace_back(begin, end); });
  return runs;
}

std::string SecretSet::mask(std::string text) const {
  if (!index_ || text.empty()) return text;
  Cover cover = cover_of(index_.get(), text);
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
