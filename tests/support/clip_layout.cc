/*
 * Builds a ClipLayout by demuxing a clip with libavformat, then finding each video packet's bytes
 * in the raw file as runs that skip the container's headers. of fills frames_ and file_size_ and
 * fails the test on any frame it cannot place. frame_near picks, by the offset of a frame's first
 * run, the frame nearest a share of the file. inside_a_frame, before_a_frame and damaged turn that
 * frame into a cut point or an overwrite.
 */
#include "support/clip_layout.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "support/video_task_support.h"

namespace test_support {
namespace {

struct InputCloser {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// How far past the end of a frame's previous run its next run may begin
// (other streams' packets, MPEG-TS headers and PES headers between them).
constexpr std::size_t kMaxGap = 4096;
// The bytes of a frame looked for at once: long enough to occur once.
constexpr std::size_t kWindow = 32;

// The runs of `file` from `from` on that hold `data`, in order; empty when
// some part of it is not found within kMaxGap of the previous run.
std::vector<ClipLayout::Run> runs_of(std::string_view file, std::string_view data, std::size_t from) {
  std::vector<ClipLayout::Run> runs;
  std::size_t k = 0;
  while (k < data.size()) {
    const std::string_view window = data.substr(k, kWindow);
    const std::size_t at = file.find(window, from);
    // find starts at `from`, so `at - from` cannot underflow. A window further than kMaxGap past
    // the previous run, or one not found at all, empties the result, and of treats that as a
    // failure.
    if (at == std::string_view::npos || at - from > kMaxGap) return {};
    std::size_t length = window.size();
    while (k + length < data.size() && at + length < file.size() && file[at + length] == data[k + length]) ++length;
    runs.push_back({at, at + length});
    k += length;
    from = at + length;
  }
  return runs;
}

}  // namespace

ClipLayout ClipLayout::of(const std::string& path) {
  ClipLayout layout;
  const std::string file = file_bytes(path);
  // Kept so frame_near can turn a share into a byte offset and damaged can check that the bytes it
  // gets belong to this clip.
  layout.file_size_ = file.size();
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
    ADD_FAILURE() << "libavformat cannot open " << path;
    return layout;
  }
  // From here on, every return closes the input.
  const std::unique_ptr<AVFormatContext, InputCloser> input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) {
    ADD_FAILURE() << "libavformat finds no streams in " << path;
    return layout;
  }
  const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) {
    ADD_FAILURE() << "no video stream in " << path;
    return layout;
  }
  const AVStream* stream = input->streams[video];
  const double time_base = av_q2d(stream->time_base);
  // Stays 0 when the stream gives no average frame rate, so a packet without its own duration then
  // ends at its start time.
  const double interval = stream->avg_frame_rate.num > 0 ? 1 / av_q2d(stream->avg_frame_rate) : 0;
  std::optional<std::int64_t> first_time;
  const std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == video && packet->size > 0) {
      // A negative position means the demuxer did not report where the packet lies in the file.
      if (packet->pos < 0) {
        ADD_FAILURE() << "a packet without a position in " << path;
        return layout;
      }
      Frame frame{.unit_start = static_cast<std::size_t>(packet->pos)};
      const std::string_view data(reinterpret_cast<const char*>(packet->data), static_cast<std::size_t>(packet->size));
      // The payload is looked for only after the unit's start, since the container's header comes
      // first.
      frame.payload = runs_of(file, data, frame.unit_start);
      if (frame.payload.empty()) {
        ADD_FAILURE() << "frame " << layout.frames_.size() << " of " << path << " is not among its bytes after "
                      << frame.unit_start;
        return layout;
      }
      const std::int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (!first_time || time < *first_time) first_time = time;
      // Example: time base 1/90000, pts 93000, duration 3000 give an end of 96000/90000 ≈ 1.067 s,
      // before origin is subtracted.
      frame.end = static_cast<double>(time) * time_base +
                  (packet->duration > 0 ? static_cast<double>(packet->duration) * time_base : interval);
      layout.frames_.push_back(std::move(frame));
    }
    av_packet_unref(packet.get());
  }
  if (layout.frames_.empty()) ADD_FAILURE() << "no video frame in " << path;
  // Times from the first frame's (the earliest; decoding order puts others
  // first where frames are reordered).
  const double origin = static_cast<double>(first_time.value_or(0)) * time_base;
  // With pts 90000 as the earliest time, the 1.067 s end above becomes ≈ 0.067 s.
  for (Frame& frame : layout.frames_) frame.end -= origin;
  return layout;
}

bool ClipLayout::inside_a_payload(std::size_t offset) const {
  for (const Frame& frame : frames_) {
    for (const Run& run : frame.payload) {
      // The 16-byte margin on each side keeps away from edges that may be off by a byte; a run
      // [1000,1200) accepts offsets 1016 to 1184.
      if (offset >= run.begin + 16 && offset + 16 <= run.end) return true;
    }
  }
  return false;
}

double ClipLayout::reached_before(std::size_t offset) const {
  double reached = 0;
  for (const Frame& frame : frames_) {
    // payload is never empty here, since of returns as soon as a frame's runs are not found. The
    // last run in file order decides whether the whole frame lies before offset. Frames are in
    // decoding order, so the maximum is taken rather than the last frame's end.
    if (frame.payload.back().end <= offset) reached = std::max(reached, frame.end);
  }
  return reached;
}

std::size_t ClipLayout::frame_near(double share, std::size_t min_run) const {
  const double target = share * static_cast<double>(file_size_);
  std::size_t best = frames_.size();
  double best_distance = std::numeric_limits<double>::infinity();
  // Not the first frame: a cut there leaves nothing to show, and it holds
  // what decoding needs (an MPEG-TS carries its parameter sets in it).
  for (std::size_t i = 1; i < frames_.size(); ++i) {
    const auto& payload = frames_[i].payload;
    // Frames without a run of min_run bytes are skipped, so the chosen frame can hold the point or
    // the damage that the caller needs.
    if (std::none_of(payload.begin(), payload.end(), [&](const Run& run) { return run.size() >= min_run; })) continue;
    const double distance = std::abs(static_cast<double>(payload.front().begin) - target);
    // The strict comparison keeps the earlier frame on a tie. With a 1,000,000-byte file and share
    // 0.5, a frame whose first run starts at 498,000 beats one at 503,000.
    if (distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  if (best == frames_.size()) ADD_FAILURE() << "no frame has a payload run of " << min_run << " bytes";
  return best;
}

std::size_t ClipLayout::inside_a_frame(double share) const {
  const std::size_t i = frame_near(share, kWindow);
  // frames_.size() means frame_near found no frame and has already failed the test.
  if (i == frames_.size()) return 0;
  const auto& payload = frames_[i].payload;
  const Run longest = *std::max_element(payload.begin(), payload.end(),
                                        [](const Run& a, const Run& b) { return a.size() < b.size(); });
  // The middle of the longest run: a run [2000,2184) gives 2092.
  return longest.begin + longest.size() / 2;
}

std::size_t ClipLayout::before_a_frame(double share) const {
  const std::size_t i = frame_near(share, 1);
  return i == frames_.size() ? 0 : frames_[i].unit_start;
}

std::string ClipLayout::damaged(std::string bytes) const {
  constexpr std::size_t kLength = 64;
  if (bytes.size() != file_size_) {
    ADD_FAILURE() << "the bytes to damage are not the clip's: " << bytes.size() << " bytes, the clip " << file_size_;
    return bytes;
  }
  for (const double share : {0.35, 0.50, 0.65}) {
    const std::size_t i = frame_near(share, 2 * kLength);
    // Returns the bytes damaged so far, since frame_near has already failed the test.
    if (i == frames_.size()) return bytes;
    const auto& payload = frames_[i].payload;
    const Run run = *std::find_if(payload.begin(), payload.end(),
                                  [&](const Run& r) { return r.size() >= 2 * kLength; });
    // Centres the 64 bytes in the run: a run [3000,3184) gives at = 3000 + 60 = 3060, overwriting
    // 3060 to 3123. frame_near guarantees the run exists and is at least 128 bytes long.
    const std::size_t at = run.begin + (run.size() - kLength) / 2;
    // The pattern depends only on j, so each of the three overwrites writes the same bytes.
    for (std::size_t j = 0; j < kLength; ++j) bytes[at + j] = static_cast<char>(0x5a + 31 * j);
  }
  return bytes;
}

}  // namespace test_support
