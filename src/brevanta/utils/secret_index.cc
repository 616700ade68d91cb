// The secrets prepared for the search; see secret_index.h.
#include "brevanta/utils/secret_index.h"

#include <string_view>

namespace brevanta::secret_index {
namespace {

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

}  // namespace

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
  needle.other.assign(text.size(), Needle::kNone);
  for (std::size_t i = 1; i < text.size(); ++i) {
    const std::uint32_t b = needle.border[i - 1];
    needle.other[i] = text[b] != text[i] ? b : needle.other[b];
  }
  for (const char c : text) needle.holds[static_cast<unsigned char>(c)] = true;
  needle.text = std::move(text);
  return needle;
}

void Cover::set(std::size_t begin, std::size_t end) {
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

void Cover::set_bits(std::size_t begin, std::size_t end) {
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

std::size_t Cover::next(std::size_t from, bool marked) const {
  while (from < size_) {
    std::uint64_t word = words_[from / 64];
    if (!marked) word = ~word;
    word &= ~std::uint64_t{0} << (from % 64);
    if (word != 0) return std::min(size_, from / 64 * 64 + static_cast<std::size_t>(__builtin_ctzll(word)));
    from = (from / 64 + 1) * 64;
  }
  return size_;
}

}  // namespace brevanta::secret_index
