// The secret search held against a plain one: see targets.h.
//
// Input: a flag byte, then pieces separated by NUL bytes: one to three
// secrets, then the text. Flag bit 0 repeats the first secret up to 40 to
// 120 bytes and bit 1 repeats the text up to 600 bytes or more (a repeating
// secret echoed in a run of its escapes, which the search follows as a
// stretch); bit 2 puts the first secret, escaped as bits 3 to 7 say, in the
// middle of the text. With every secret of up to 32 bytes the bytes hidden
// are exactly those the plain search hides; with a longer one, at least those.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brevanta/utils/secret_set.h"
#include "fuzz/targets.h"
#include "tests/support/secret_mask_reference.h"
#include "tests/support/text_form_escaped.h"

namespace brevanta_fuzz {
namespace {

using test_support::kEveryEscapeKind;

// The plain search takes the text's length times the secrets': keep both short.
constexpr std::size_t kMostSecret = 120;
constexpr std::size_t kMostText = 900;

}  // namespace

int fuzz_secret_search(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned flags = data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> pieces;
  while (!input.empty() && pieces.size() < 4) {
    const std::size_t nul = input.find('\0');
    pieces.emplace_back(input.substr(0, nul));
    input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  }
  if (pieces.size() < 2) return 0;
  std::string text = pieces.back();
  pieces.pop_back();
  std::vector<std::string> secrets;
  for (std::string& piece : pieces) {
    if (!piece.empty()) secrets.push_back(piece.substr(0, kMostSecret));
  }
  if (secrets.empty()) return 0;
  if ((flags & 1u) != 0) secrets[0] = test_support::run_of(secrets[0], 40 + secrets[0].size() % 81);
  if ((flags & 2u) != 0) text = test_support::run_of(text, std::max<std::size_t>(600, text.size()));
  if ((flags & 4u) != 0) {
    std::string form = secrets[0];
    for (unsigned level = 0; level < ((flags >> 3) & 3u); ++level) {
      form = test_support::escaped(form, kEveryEscapeKind[((flags >> 5) + level * 4) % std::size(kEveryEscapeKind)]);
    }
    text.insert(text.size() / 2, form);
  }
  if (text.size() > kMostText) text.resize(kMostText);

  const std::vector<bool> expected = test_support::reference_cover(text, secrets);
  std::vector<bool> hidden(text.size(), false);
  for (const auto& [begin, end] : brevanta::SecretSet(secrets).hidden_runs(text)) {
    check(begin < end && end <= text.size(), "a hidden run outside the text");
    std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(begin), hidden.begin() + static_cast<std::ptrdiff_t>(end),
              true);
  }
  const bool exact = std::all_of(secrets.begin(), secrets.end(), [](const std::string& s) { return s.size() <= 32; });
  for (std::size_t i = 0; i < text.size(); ++i) {
    check(hidden[i] || !expected[i], "a byte a plain search hides was kept");
    check(!exact || hidden[i] == expected[i], "a short secret hid other bytes than a plain search");
  }
  return 0;
}

}  // namespace brevanta_fuzz
