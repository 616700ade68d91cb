// What `SecretSet::mask` hides, found the slow and plain way, for tests and
// the fuzz targets to hold the library's search against.
//
// Every secret and each of its own escapes undone (secret_set.h: up to three
// levels, in two readings, forms of four bytes and more) is matched from
// every position of the text, byte by byte, each byte as any reading the
// text allows there (the library's `EscapeReader`, which has its own tests;
// a "+" as itself and as a blank), keeping for each position and length read
// the earliest start. The cost is the text's length times the secrets' and
// its memory as much: for short texts only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "brevanta/utils/escape_reader.h"
#include "brevanta/utils/log_secrets.h"
#include "brevanta/utils/secret_set.h"

namespace test_support {

// The secrets and their forms with their own escapes undone: each level by
// either decoder (every escape, or all but "+", "\\/" and "\\u"), in every
// order, up to three levels, while it undoes something and leaves four bytes
// or more.
inline std::vector<std::string> reference_needles(const std::vector<std::string>& secrets) {
  std::vector<std::string> needles;
  const unsigned kDecoders[] = {brevanta::kEveryEscape, brevanta::kPercentEscape | brevanta::kBackslashEscape};
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    needles.push_back(secret);
    // Each order of decoders as the bits of `order`, the first level lowest.
    const int levels = brevanta::SecretSet::kUnescapeLevels;
    for (unsigned order = 0; order < (1u << levels); ++order) {
      std::string text = secret;
      std::string undone;
      for (int level = 0; level < levels; ++level) {
        if (brevanta::undo_escapes(text, kDecoders[order >> level & 1u], undone) == 0 ||
            undone.size() < brevanta::logging::kMinLogSecretLength) {
          break;
        }
        needles.push_back(undone);
        text = undone;
      }
    }
  }
  std::sort(needles.begin(), needles.end());
  needles.erase(std::unique(needles.begin(), needles.end()), needles.end());
  return needles;
}

// The bytes of `text` that some occurrence of some needle covers.
inline std::vector<bool> reference_cover(std::string_view text, const std::vector<std::string>& secrets) {
  const std::size_t n = text.size();
  std::vector<std::vector<brevanta::Reading>> readings(n);
  auto reader = brevanta::EscapeReader::for_this_thread(text);
  for (std::size_t p = 0; p < n; ++p) {
    if (text[p] == '\\' || text[p] == '%') {
      const auto [first, last] = reader->readings(p, brevanta::SecretSet::kUnescapeLevels);
      for (std::uint32_t i = first; i < last; ++i) readings[p].push_back(reader->reading(i));
    } else {
      readings[p].push_back(brevanta::Reading::of_byte(static_cast<unsigned char>(text[p]), p + 1));
      if (text[p] == '+') readings[p].push_back(brevanta::Reading::of_byte(' ', p + 1));
    }
  }
  std::vector<bool> cover(n, false);
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  for (const std::string& needle : reference_needles(secrets)) {
    const std::size_t m = needle.size();
    // start[p * m + i]: the earliest start of a reading of needle[0, i) up to p.
    std::vector<std::size_t> start((n + 1) * m, kNone);
    for (std::size_t p = 0; p < n; ++p) {
      start[p * m] = p;
      for (std::size_t i = 0; i < m; ++i) {
        const std::size_t from = start[p * m + i];
        if (from == kNone) continue;
        for (const brevanta::Reading& r : readings[p]) {
          if (i + r.length > m || std::memcmp(needle.data() + i, r.bytes.data(), r.length) != 0) continue;
          if (i + r.length == m) {
            for (std::size_t b = from; b < r.end; ++b) cover[b] = true;
          } else {
            std::size_t& to = start[r.end * m + i + r.length];
            to = std::min(to, from);
          }
        }
      }
    }
  }
  return cover;
}

// `text` with each run of covered bytes replaced by "***".
inline std::string reference_mask(std::string_view text, const std::vector<std::string>& secrets) {
  const std::vector<bool> cover = reference_cover(text, secrets);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!cover[i]) {
      out.push_back(text[i]);
    } else if (i == 0 || !cover[i - 1]) {
      out += "***";
    }
  }
  return out;
}

}  // namespace test_support
