// The demultiplexer over the `ffmpeg` child's standard output.
//
// `FrameContainer` opens a byte stream (the read end of the child's pipe) as a
// libavformat input whose container format is detected from the stream's
// first bytes, and hands out its packets in stream order, all streams
// together. Each packet is one JPEG image of the sampled video with its
// presentation time stamp and its stream's time base.
//
// `PacketSource` is what the frame reader consumes; tests feed recorded
// packets through it.
//
// Ownership: a container owns its libavformat state (format context, custom
// I/O context and its buffer, the reusable packet) and frees it when
// destroyed; it does not own the descriptor or the read function's target,
// which must outlive it. The pipe is neither closed nor drained here.
//
// Thread-safety: one thread at a time. A read blocks until the writer sends
// bytes or closes its end (killing the child closes it).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "runtime/clock.h"
#include "runtime/errors.h"

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;

namespace brevanta_protocol {

// One packet as the frame reader uses it.
struct FramePacket {
  // The payload: one JPEG image; empty for the demuxer's flush packets.
  std::string data;
  // Presentation time stamp in `time_base` units; nullopt when the stream has none.
  std::optional<std::int64_t> pts;
  // Seconds per time-stamp unit, as a fraction.
  std::int64_t time_base_num = 0;
  std::int64_t time_base_den = 1;
};

// A failure of the demultiplexer (opening or reading the stream), with
// libavformat's own description of the error.
class DemuxError : public runtime::Error {
 public:
  using runtime::Error::Error;
  const char* kind() const noexcept override { return "DemuxError"; }
};

// A packet whose time stamp cannot become a frame time.
class FrameTimeError : public runtime::Error {
 public:
  using runtime::Error::Error;
  const char* kind() const noexcept override { return "TypeError"; }
};

// The packet's position on the video's timeline: pts x time base, as real
// seconds, converted to a duration (nearest microsecond, ties to even).
// Throws FrameTimeError "packet has no presentation time stamp" when pts is
// absent, "packet has an invalid time base" for a denominator of 0, and
// "frame time out of range" when it does not fit a duration.
runtime::Duration frame_time_of(const FramePacket& packet);

class PacketSource {
 public:
  virtual ~PacketSource() = default;
  // The next packet in stream order; nullopt at the end of the stream.
  // Throws DemuxError on a read failure.
  virtual std::optional<FramePacket> next_packet() = 0;
};

class FrameContainer final : public PacketSource {
 public:
  // Reads up to `buffer.size()` bytes; returns 0 at the end of the stream.
  // May throw; the error then comes out of the container call that read.
  using ReadFunction = std::function<std::size_t(std::span<char> buffer)>;

  // Opens the stream read through `read` and detects its format from its
  // first bytes (reading until it can tell). Throws DemuxError when no
  // format is recognised or the stream ends first (for example when the
  // writer ended without writing a stream), or the read function's error.
  explicit FrameContainer(ReadFunction read);

  // The same over a descriptor (a pipe's read end), read with read(2).
  static std::unique_ptr<FrameContainer> open_fd(int fd);

  FrameContainer(const FrameContainer&) = delete;
  FrameContainer& operator=(const FrameContainer&) = delete;
  ~FrameContainer() override;

  std::optional<FramePacket> next_packet() override;

  // The name of the detected format ("nut" for the task's stream).
  std::string format_name() const;

 private:
  struct FormatCloser {
    void operator()(AVFormatContext* ctx) const noexcept;
  };
  struct IoFreer {
    void operator()(AVIOContext* ctx) const noexcept;
  };
  struct PacketFreer {
    void operator()(AVPacket* packet) const noexcept;
  };

  static int read_callback(void* opaque, std::uint8_t* buffer, int size) noexcept;
  // Rethrows an error that the read function threw inside libavformat.
  void rethrow_read_error();

  ReadFunction read_;
  std::exception_ptr read_error_;  // set by read_callback, taken by the next call
  // Destroyed in reverse order: the format context before the I/O it reads.
  std::unique_ptr<AVIOContext, IoFreer> io_;
  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  std::unique_ptr<AVPacket, PacketFreer> packet_;
};

}  // namespace brevanta_protocol
