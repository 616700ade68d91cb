/*
 * Runs libavformat over a caller-supplied read function through a custom AVIOContext.
 * `read_callback` bridges libavformat's C callback to the C++ function. It stores any thrown
 * exception in `read_error_`, which the constructor and `next_packet` rethrow after libavformat
 * returns, ahead of their own DemuxError. `next_packet` copies each demuxed packet into a
 * FramePacket and unrefs the single reusable AVPacket. `frame_time_of` turns a packet's time stamp
 * into a duration.
 */
#include "brevanta_protocol/auto_annotation_task/frame_container.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "runtime/settings.h"

namespace brevanta_protocol {
namespace {

// Size of the custom I/O buffer: a few JPEG frames of a small video.
constexpr int kIoBufferSize = 64 * 1024;

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

}  // namespace

runtime::Duration frame_time_of(const FramePacket& packet) {
  if (!packet.pts) throw FrameTimeError("packet has no presentation time stamp");
  if (packet.time_base_den == 0) throw FrameTimeError("packet has an invalid time base");
  // The exact product, then one rounding to the nearest double (the product
  // and the denominator are below 2^53 for every real stream, so the division
  // rounds once); a product beyond 64 bits is far outside any duration.
  std::int64_t numerator = 0;
  // For example, pts 180000 with time base 1/90000 gives a numerator of 180000, which is 2.0
  // seconds. If pts times `num` overflows int64, it is rejected here.
  if (__builtin_mul_overflow(*packet.pts, packet.time_base_num, &numerator)) {
    throw FrameTimeError("frame time out of range");
  }
  const double seconds = static_cast<double>(numerator) / static_cast<double>(packet.time_base_den);
  const std::optional<runtime::Duration> d = runtime::seconds_to_duration(seconds);
  if (!d) throw FrameTimeError("frame time out of range");
  return *d;
}

void FrameContainer::FormatCloser::operator()(AVFormatContext* ctx) const noexcept {
  avformat_close_input(&ctx);  // leaves the custom I/O context alone
}

void FrameContainer::IoFreer::operator()(AVIOContext* ctx) const noexcept {
  av_freep(&ctx->buffer);  // libavformat may have replaced the original buffer
  avio_context_free(&ctx);
}

void FrameContainer::PacketFreer::operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }

// The allocations are ordered so that each failure frees what exists. Before `io_` takes the
// buffer, it is freed by hand. After that, a throw destroys the already-built members, and `io_`
// and `packet_` release their own parts.
FrameContainer::FrameContainer(ReadFunction read) : read_(std::move(read)) {
  packet_.reset(av_packet_alloc());
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (packet_ == nullptr || buffer == nullptr) {
    av_free(buffer);
    throw DemuxError("out of memory opening the frame stream");
  }
  // `this` is the callback's opaque pointer, so the container must stay at one address; copying is
  // deleted, and `open_fd` keeps it on the heap. No write or seek callback is given, so the stream
  // is read strictly forward.
  io_.reset(avio_alloc_context(buffer, kIoBufferSize, /*write_flag=*/0, this, &FrameContainer::read_callback,
                               nullptr, nullptr));
  if (io_ == nullptr) {
    av_free(buffer);
    throw DemuxError("out of memory opening the frame stream");
  }
  AVFormatContext* ctx = avformat_alloc_context();
  if (ctx == nullptr) throw DemuxError("out of memory opening the frame stream");
  ctx->pb = io_.get();
  // The custom-I/O flag makes libavformat treat `pb` as the caller's, so `io_` remains its only
  // owner.
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure avformat_open_input frees the context itself.
  const int rc = avformat_open_input(&ctx, nullptr, nullptr, nullptr);
  // A stored read error is thrown in preference to libavformat's generic failure. On this path
  // `ctx` has already been freed, so `format_` stays empty.
  if (rc < 0) {
    rethrow_read_error();
    throw DemuxError(av_error_text(rc) + " (opening the frame stream)");
  }
  format_.reset(ctx);
}

std::unique_ptr<FrameContainer> FrameContainer::open_fd(int fd) {
  return std::make_unique<FrameContainer>([fd](std::span<char> buffer) -> std::size_t {
    // `read` is retried on EINTR, and any other error is thrown through the callback. A return of
    // 0 means the writer closed its end.
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw DemuxError(std::string("reading the frame stream failed: ") + std::strerror(errno));
    }
  });
}

FrameContainer::~FrameContainer() = default;

int FrameContainer::read_callback(void* opaque, std::uint8_t* buffer, int size) noexcept {
  auto* self = static_cast<FrameContainer*>(opaque);
  try {
    const std::size_t n = self->read_(std::span<char>(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(size)));
    // The function is noexcept because exceptions must not unwind through libavformat's C frames.
    // The error is stored instead, and AVERROR_EXTERNAL makes the pending libavformat call fail. A
    // read of 0 is reported as AVERROR_EOF.
    return n == 0 ? AVERROR_EOF : static_cast<int>(n);
  } catch (...) {
    self->read_error_ = std::current_exception();
    return AVERROR_EXTERNAL;
  }
}

void FrameContainer::rethrow_read_error() {
  // `exchange` clears the stored error, so each read error is thrown exactly once.
  if (read_error_) std::rethrow_exception(std::exchange(read_error_, nullptr));
}

std::optional<FramePacket> FrameContainer::next_packet() {
  AVPacket* pkt = packet_.get();
  const int rc = av_read_frame(format_.get(), pkt);
  // The stored error is checked at end of stream too, because a failed read can surface as EOF.
  // Without the check, that failure would look like a clean end of stream.
  if (rc == AVERROR_EOF) {
    rethrow_read_error();
    return std::nullopt;
  }
  if (rc < 0) {
    rethrow_read_error();
    throw DemuxError(av_error_text(rc) + " (reading the frame stream)");
  }
  FramePacket out;
  if (pkt->size > 0) out.data.assign(reinterpret_cast<const char*>(pkt->data), static_cast<std::size_t>(pkt->size));
  if (pkt->pts != AV_NOPTS_VALUE) out.pts = pkt->pts;
  // The time base is taken from the packet's own stream, since packets of all streams arrive
  // interleaved.
  const AVStream* stream = format_->streams[pkt->stream_index];
  out.time_base_num = stream->time_base.num;
  out.time_base_den = stream->time_base.den;
  // The payload has already been copied, so unref'ing readies the shared packet for the next
  // `av_read_frame`.
  av_packet_unref(pkt);
  return out;
}

std::string FrameContainer::format_name() const { return format_->iformat->name; }

}  // namespace brevanta_protocol
