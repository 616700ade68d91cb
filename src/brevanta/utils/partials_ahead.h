// The readings of secrets that wait at escape bytes ahead, while a text is
// searched for forms of secrets (stand-in client library; internal to
// escaped_search.cc).
//
// Readings of many lengths reach the same escape byte (a run of backslashes
// reads as one backslash in one to eight bytes), so the same needle read up
// to the same index may be put at a byte many times over; it is kept once,
// from its earliest start, so that what waits is never more than the
// distinct readings.
//
// One per thread (a `ThreadScratch`, whose memory is kept for the thread's
// next search), for one search at a time; not for concurrent use. Empty
// after a search that took every byte it put.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brevanta::secret_index {

// A needle read up to `index` at an escape byte, by a reading that starts
// at `start` (the earliest of those that get there).
struct Partial {
  std::uint32_t needle;
  std::uint32_t index;
  std::size_t start;
};

class PartialsAhead {
 public:
  // Drops whatever waits (after a search that ended early).
  void clear();

  bool empty() const { return count_ == 0; }

  // Puts `p` at the escape byte `at`, read from `now` (<= at); returns
  // whether its needle and index were not waiting there yet. REQUIRES: every
  // byte before `now` has been taken.
  bool put(std::size_t now, std::size_t at, const Partial& p) {
    if (at - now >= kNear) return put_far(at, p);
    Bucket& bucket = near_[at % kNear];
    if (bucket.partials.size() >= kListed) return put_indexed(bucket, p);
    for (Partial& q : bucket.partials) {
      if (q.needle == p.needle && q.index == p.index) {
        if (p.start < q.start) q.start = p.start;
        return false;
      }
    }
    bucket.partials.push_back(p);
    ++count_;
    return true;
  }

  // Moves those waiting at `at` to the end of `out`. REQUIRES: every byte
  // before `at` has been taken.
  void take(std::size_t at, std::vector<Partial>& out) {
    Bucket& bucket = near_[at % kNear];
    if (!bucket.partials.empty()) take_near(bucket, out);
    if (!far_.empty() && far_.front().at == at) take_far(at, out);
  }

 private:
  // Those waiting at one byte, each needle and index once; looked up in a
  // table of slots once they are many.
  struct Bucket {
    std::vector<Partial> partials;
    std::vector<std::uint32_t> slots;  // 1 + an index in `partials`, by hash; 0 free
    bool indexed = false;              // whether `slots` holds `partials`
  };
  // The bytes up to this far ahead have a bucket each in the ring; readings
  // span less, and those put further (after a run of plain bytes) are few.
  static constexpr std::size_t kNear = 1024;

  // A bucket is looked through as a list up to this many.
  static constexpr std::size_t kListed = 16;

  bool put_indexed(Bucket& bucket, const Partial& p);
  bool put_far(std::size_t at, const Partial& p);
  void take_near(Bucket& bucket, std::vector<Partial>& out);
  void take_far(std::size_t at, std::vector<Partial>& out);

  std::vector<Bucket> near_ = std::vector<Bucket>(kNear);  // by position % kNear
  struct Far {
    std::size_t at;
    Partial partial;
  };
  std::vector<Far> far_;  // a heap, nearest first
  std::size_t count_ = 0;
};

}  // namespace brevanta::secret_index
