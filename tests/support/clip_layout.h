// Where a clip's video frames lie among its bytes, as ffmpeg's demuxer reads
// the clip: for each packet of its video stream, where the container's unit
// that carries it starts and the runs of the file's bytes that are the
// frame's own payload (one run in MP4, Matroska and FLV; one for each
// 188-byte packet in MPEG-TS). A test that cuts or damages a clip places the
// cut or the damage here, by the container's structure: at a share of the
// bytes, another clip's bytes could put it in a header instead, and the
// verdict would change with them.
//
// A layout is plain data once made; `of` reads the file with libavformat and
// fails the calling test (ADD_FAILURE) when it cannot, or when a frame's
// bytes cannot be found in the file. A run's edges may be off by a byte or two
// where the next header happens to begin with the frame's next byte: the
// functions below use only points well inside a run.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace test_support {

class ClipLayout {
 public:
  // Bytes [begin, end) of the file.
  struct Run {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - begin; }
  };
  struct Frame {
    // The packet's position as the demuxer gives it: where the FLV tag, the
    // MP4 sample, or the MPEG-TS packet that starts its PES begins (in
    // Matroska, the block's data after its element header).
    std::size_t unit_start = 0;
    // In file order.
    std::vector<Run> payload;
    // Until when it shows, in seconds from the first frame's time (its time
    // and its own duration, or the stream's frame interval where the
    // container gives none).
    double end = 0;
  };

  static ClipLayout of(const std::string& path);

  const std::vector<Frame>& frames() const { return frames_; }

  // Whether `offset` lies well inside (16 bytes or more from either edge) a
  // run of some frame's payload.
  bool inside_a_payload(std::size_t offset) const;

  // How far, in seconds from the first frame's time, the frames whose whole
  // payload lies before `offset` reach: what a reader that stops there can
  // show.
  double reached_before(std::size_t offset) const;

  // An offset in the middle of a payload run of 32 bytes or more of the
  // frame nearest `share` of the file (a share from 0 to 1; never the first
  // frame, here and below): a cut there ends the input in the middle of that
  // frame's unit.
  std::size_t inside_a_frame(double share) const;

  // Where the unit that carries the frame nearest `share` of the file
  // starts: a cut there leaves whole units before it. For FLV, MP4 and
  // MPEG-TS (not Matroska, where the demuxer's position is inside a block).
  std::size_t before_a_frame(double share) const;

  // `bytes` (the clip's) with three runs of 64 bytes overwritten with a
  // fixed pattern, each in the middle of a payload run of 128 bytes or more,
  // of the frames nearest 35, 50 and 65 % of the file: damage to the frames'
  // data that leaves every header whole.
  std::string damaged(std::string bytes) const;

 private:
  // The index of the frame nearest `share` of the file among those after the
  // first that have a payload run of `min_run` bytes or more; the test fails
  // when none has.
  std::size_t frame_near(double share, std::size_t min_run) const;

  std::vector<Frame> frames_;
  std::size_t file_size_ = 0;
};

}  // namespace test_support
