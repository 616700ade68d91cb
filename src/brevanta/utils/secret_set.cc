// A fixed set of secrets to hide in texts; see secret_set.h.
#include "brevanta/utils/secret_set.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace brevanta {
namespace {

// How rare a byte is in log text: higher is rarer. Blanks and lower-case
// letters fill most lines; digits and common separators are frequent.
int rarity(unsigned char c) {
  if (c == ' ' || (c >= 'a' && c <= 'z')) return 0;
  if (c == '-' || c == '.' || c == '_' || c == '/' || c == ':' || c == ',' || c == '=') return 1;
  if (c >= '0' && c <= '9') return 2;
  if (c >= 'A' && c <= 'Z') return 3;
  return 4;
}

std::size_t anchor_of(const std::string& secret) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < secret.size(); ++i) {
    if (rarity(static_cast<unsigned char>(secret[i])) > rarity(static_cast<unsigned char>(secret[best]))) best = i;
  }
  return best;
}

}  // namespace

SecretSet::SecretSet(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
  secrets_.erase(std::remove(secrets_.begin(), secrets_.end(), std::string()), secrets_.end());
  std::sort(secrets_.begin(), secrets_.end());
  secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
  anchors_.reserve(secrets_.size());
  for (const std::string& secret : secrets_) anchors_.push_back(anchor_of(secret));
}

std::string SecretSet::mask(std::string text) const {
  // Every occurrence of every secret in the original text, overlapping ones
  // included, is found first; each run of overlapping or touching occurrences
  // becomes one "***". Replacing one secret after the other would leave the
  // rest of an occurrence that an earlier replacement cut into.
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // [begin, end)
  const char* data = text.data();
  for (std::size_t k = 0; k < secrets_.size(); ++k) {
    const std::string& secret = secrets_[k];
    if (secret.size() > text.size()) continue;
    const std::size_t anchor = anchors_[k];
    // Occurrences start in [0, text.size() - secret.size()]: their anchor
    // byte lies in [anchor, end).
    const std::size_t end = text.size() - secret.size() + anchor + 1;
    for (std::size_t from = anchor; from < end;) {
      const void* hit = std::memchr(data + from, secret[anchor], end - from);
      if (hit == nullptr) break;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
      const std::size_t begin = at - anchor;
      if (std::memcmp(data + begin, secret.data(), secret.size()) == 0) {
        spans.emplace_back(begin, begin + secret.size());
      }
      from = at + 1;
    }
  }
  if (spans.empty()) return text;
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < spans.size();) {
    const std::size_t begin = spans[i].first;
    std::size_t end = spans[i].second;
    for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
    out.append(text, copied, begin - copied);
    out += "***";
    copied = end;
  }
  out.append(text, copied);
  return out;
}

}  // namespace brevanta
