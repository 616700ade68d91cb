// The readings waiting at escape bytes ahead; see partials_ahead.h.
#include "brevanta/utils/partials_ahead.h"

#include <algorithm>
#include <bit>

namespace brevanta::secret_index {
namespace {

// The caller masks this with a power-of-two table size, so the slot is chosen by the low bits of
// the shifted product.
std::size_t hash(const Partial& p) {
  // The product's high bits mix all of the key's.
  return static_cast<std::size_t>((std::uint64_t{p.needle} << 32 | p.index) * 0x9e3779b97f4a7c15ull >> 32);
}

}  // namespace

void PartialsAhead::clear() {
  // count_ counts both near and far entries, so an empty instance skips walking all kNear buckets.
  if (count_ == 0) return;
  for (Bucket& b : near_) {
    b.partials.clear();
    b.indexed = false;
  }
  far_.clear();
  count_ = 0;
}

bool PartialsAhead::put_far(std::size_t at, const Partial& p) {
  // Far entries are not merged: the same needle and index put twice far ahead wait twice, and this
  // always reports a new one. The comparator keeps the smallest `at` at the front.
  far_.push_back({at, p});
  std::push_heap(far_.begin(), far_.end(), [](const Far& a, const Far& b) { return a.at > b.at; });
  ++count_;
  return true;
}

bool PartialsAhead::put_indexed(Bucket& bucket, const Partial& p) {
  std::vector<Partial>& partials = bucket.partials;
  auto same = [&p](const Partial& q) { return q.needle == p.needle && q.index == p.index; };
  std::vector<std::uint32_t>& slots = bucket.slots;
  // The table is rebuilt at a quarter full, doubling as needed. For example, the 17th put makes
  // 128 slots for the 16 listed partials; at 32 partials, 128 < 132, so it grows to 256.
  if (!bucket.indexed || slots.size() < 4 * (partials.size() + 1)) {
    slots.assign(std::bit_ceil(std::max<std::size_t>(128, 8 * partials.size())), 0);
    bucket.indexed = true;
    for (std::size_t i = 0; i < partials.size(); ++i) {
      std::size_t s = hash(partials[i]) & (slots.size() - 1);
      while (slots[s] != 0) s = (s + 1) & (slots.size() - 1);
      slots[s] = static_cast<std::uint32_t>(i + 1);
    }
  }
  std::size_t s = hash(p) & (slots.size() - 1);
  for (; slots[s] != 0; s = (s + 1) & (slots.size() - 1)) {
    Partial& q = partials[slots[s] - 1];
    if (same(q)) {
      q.start = std::min(q.start, p.start);
      return false;
    }
  }
  // Slots hold index plus one, so zero marks a free slot for the probe loops.
  slots[s] = static_cast<std::uint32_t>(partials.size() + 1);
  partials.push_back(p);
  ++count_;
  return true;
}

void PartialsAhead::take_near(Bucket& bucket, std::vector<Partial>& out) {
  count_ -= bucket.partials.size();
  out.insert(out.end(), bucket.partials.begin(), bucket.partials.end());
  bucket.partials.clear();
  // Only an indexed bucket needs its slots zeroed; the slot memory is kept for reuse.
  if (bucket.indexed) std::fill(bucket.slots.begin(), bucket.slots.end(), 0);
  bucket.indexed = false;
}

void PartialsAhead::take_far(std::size_t at, std::vector<Partial>& out) {
  // The heap front is the nearest `at`, so every entry for `at` is popped in turn.
  while (!far_.empty() && far_.front().at == at) {
    std::pop_heap(far_.begin(), far_.end(), [](const Far& a, const Far& b) { return a.at > b.at; });
    out.push_back(far_.back().partial);
    far_.pop_back();
    --count_;
  }
}

}  // namespace brevanta::secret_index
