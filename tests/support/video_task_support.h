// What tests of the video task share: short clips made with ffmpeg's test
// sources, in a temporary directory that lives as long as the `TestClips`
// (not thread-safe: make the clips before the threads that read them start),
// a valid auto-annotation request for a video URL, and the work item that
// carries it (pure functions).
//
// A clip is made to be the same bytes on every machine and every run: where
// a test cuts or damages it, or counts on its size, another processor must
// not make other bytes of it. ffmpeg picks code written for the processor's own
// instructions (colour conversion, DCT, audio transforms), and x264 its own
// too, and some of that code rounds otherwise than the plain code; muxers
// write random identifiers. Every clip is therefore made with the plain code
// and without the identifiers (see `same_bytes_everywhere`), and each is made
// a second time with ffmpeg's processor-specific code turned off
// ("-cpuflags 0"), side by side: a clip whose two makings differ fails the
// test that made it, naming the clip.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "brevanta/api/service.pb.h"
#include "runtime/child_process.h"
#include "support/task_concepts.h"

namespace test_support {

// The bytes of the file at `path` (empty when it cannot be read).
std::string file_bytes(const std::string& path);

class TestClips {
 public:
  // Makes the directory; `prefix` names it (e.g. the test's name).
  explicit TestClips(const std::string& prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << templ;
    dir_ = templ;
  }
  ~TestClips() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TestClips(const TestClips&) = delete;
  TestClips& operator=(const TestClips&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // A clip of `seconds` at 5 frames per second (or `rate`), 64x48, MPEG-4
  // in `name`; returns its path (the test fails when ffmpeg does).
  std::string make(const std::string& name, int seconds, int rate = 5) const {
    return encode(name, {"-f", "lavfi", "-i",
                         "testsrc=size=64x48:rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds),
                         "-c:v", "mpeg4"});
  }

  // How `make_h264` makes a clip beyond its length.
  struct H264Options {
    // > 0: a silent AAC track this long beside the video (the container
    // then runs as long as the longer of the two).
    int audio_seconds = 0;
    // Frames per second, as ffmpeg takes it ("10", "0.2": one every 5 s).
    std::string rate = "10";
    // > 0: the time stamps start this many seconds in.
    int timestamp_offset = 0;
    // ".mp4" only: fragmented, with an empty index first (as a live
    // packager writes it) instead of the whole index first.
    bool fragmented = false;
  };

  // A clip of `seconds` at 10 frames per second (or `options.rate`),
  // 320x240, H.264 (x264, as a camera or an encoder of files writes it) in
  // `name`, whose extension picks the container (".mp4" with its index
  // first, as for streaming); returns its path. The same on every run.
  // With `audio_seconds` > 0 it also holds a silent AAC track that long.
  std::string make_h264(const std::string& name, int seconds, int audio_seconds = 0) const {
    return make_h264(name, seconds, H264Options{.audio_seconds = audio_seconds});
  }
  std::string make_h264(const std::string& name, int seconds, const H264Options& options) const {
    std::vector<std::string> args{"-f", "lavfi", "-i",
                                  "testsrc=size=320x240:rate=" + options.rate + ":duration=" + std::to_string(seconds)};
    if (options.audio_seconds > 0) {
      args.insert(args.end(), {"-f", "lavfi", "-i", silence(options.audio_seconds), "-c:a", "aac", "-b:a", "16k"});
    }
    args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-threads", "1"});
    if (options.timestamp_offset > 0) {
      args.insert(args.end(), {"-output_ts_offset", std::to_string(options.timestamp_offset)});
    }
    if (name.ends_with(".mp4")) {
      args.insert(args.end(), {"-movflags", options.fragmented ? "frag_keyframe+empty_moov+default_base_moof"
                                                                : "+faststart"});
    }
    return encode(name, args);
  }

  // 5.1 s at 10 frames per second, 320x240, H.264 in an MP4 with its index
  // first, whose last (51st) frame is shown 10 s: 15 s in all, as a
  // slideshow or a screen recording that ends on a still. Returns its path.
  std::string make_held_last_frame(const std::string& name) const {
    const std::string source = encode("held-source-" + name,
                                      {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=5.1", "-c:v",
                                       "libx264", "-pix_fmt", "yuv420p", "-threads", "1", "-g", "10", "-bf", "0"});
    return encode(name, {"-i", source, "-c", "copy", "-bsf:v", "setts=duration=if(eq(N\\,50)\\,10/TB\\,DURATION)",
                         "-movflags", "+faststart"});
  }

  // The clip at `source` copied into `name`, whose extension picks the
  // container; returns its path.
  std::string remux(const std::string& name, const std::string& source) const {
    return encode(name, {"-i", source, "-c", "copy"});
  }

  // `seconds` of a silent AAC track alone in `name` (".m4a", ".ts", ".mkv"):
  // an input without a video stream; with `cover`, beside a still picture
  // attached as its cover (which a probe of video streams lists).
  std::string make_audio(const std::string& name, int seconds, bool cover = false) const {
    std::vector<std::string> args{"-f", "lavfi", "-i", silence(seconds)};
    if (cover) {
      args.insert(args.end(), {"-f", "lavfi", "-i", "color=c=red:s=320x240:d=1", "-map", "0", "-map", "1", "-c:v",
                               "mjpeg", "-frames:v", "1", "-disposition:v:0", "attached_pic"});
    }
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "16k"});
    return encode(name, args);
  }

  // Runs ffmpeg with `args` (its inputs and output options) to write `name`,
  // with the options that make the bytes the same on every machine; returns
  // its path. The test fails when ffmpeg does, or when the clip made with
  // ffmpeg's processor-specific code off has other bytes.
  std::string encode(const std::string& name, const std::vector<std::string>& args) const;

  // The video streams ffprobe lists in the file at `path`, a line each:
  // "index,codec,width,height" (empty when it lists none; the test fails
  // when ffprobe does). What the task chooses its stream from.
  static std::string video_streams(const std::string& path);

 private:
  // Options that make ffmpeg's output depend on its inputs and arguments
  // alone: bit-exact colour conversion, the integer DCT and the simple IDCT
  // (whose processor-specific forms round as the plain ones do), x264's plain
  // code (its code for SSSE3 and for AVX-512 each choose other bytes), no
  // random identifiers and no version strings.
  static const std::vector<std::string>& same_bytes_everywhere();

  // A lavfi source of `seconds` of digital silence, mono at 44.1 kHz: an
  // audio encoder's floating-point rounding cannot change a track of zeros.
  static std::string silence(int seconds) {
    return "anullsrc=channel_layout=mono:sample_rate=44100:duration=" + std::to_string(seconds);
  }

  std::filesystem::path dir_;
};

// A request that the task accepts: task `task_id` of user "user" and app
// "app" on input "input-1" with model version "mv-1", one task concept "c1"
// (tags and boxes, scores from 0.5), the video at `url` and the
// authorization value `key`.
inline brevanta::api::AutoAnnotationRequest video_task_request(const std::string& url,
                                                                const std::string& task_id = "t1",
                                                                const std::string& key = "key-not-a-secret") {
  namespace api = brevanta::api;
  api::AutoAnnotationRequest request;
  request.set_authorization_value(key);
  auto* task = request.mutable_task();
  task->set_id(task_id);
  task->set_user_id("user");
  task->set_app_id("app");
  task->mutable_input_source()->set_type(api::TaskInputSource::INPUT);
  task->mutable_input_source()->set_id("input-1");
  task->mutable_worker()->add_workers()->mutable_model()->mutable_model_version()->set_id("mv-1");
  *task->add_concepts() = task_concept({.id = "c1", .data_types = api::TAG | api::BOUNDING_BOX});
  request.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_video()->set_url(url);
  return request;
}

// The work item `item_id` that starts task `task_id` on the video at `url`
// (the request of `video_task_request`, with the key `key`), in a response as
// a work stream carries it.
inline brevanta::api::MultiRunnerItemResponse annotation_item_response(const std::string& item_id,
                                                                       const std::string& task_id,
                                                                       const std::string& url,
                                                                       const std::string& key = "key-not-a-secret") {
  namespace api = brevanta::api;
  api::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(api::SUCCESS);
  api::RunnerItem* item = response.add_runner_items();
  item->set_id(item_id);
  item->mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
  *item->mutable_auto_annotation_request() = video_task_request(url, task_id, key);
  return response;
}

}  // namespace test_support
