/*
 * Builds and probes the test clips: `encode` assembles one ffmpeg command from the caller's inputs
 * plus the fixed bit-exact options. It runs that command twice at once, the second time with
 * "-cpuflags 0" into a "plain-code-" sibling file, then compares the two outputs byte for byte and
 * deletes the sibling. `video_streams` runs ffprobe and flattens its JSON stream list into text
 * lines. Failures are reported through gtest rather than thrown.
 */
#include "support/video_task_support.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace test_support {
namespace {

// The bound on each wait for an ffmpeg or ffprobe child.
constexpr auto kFfmpegTimeout = std::chrono::seconds(120);

}  // namespace

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty range, so an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::vector<std::string>& TestClips::same_bytes_everywhere() {
  // Built once on first call and returned by reference, so callers can insert its begin and end
  // directly.
  static const std::vector<std::string> options{
      "-sws_flags", "+bitexact+accurate_rnd", "-dct", "int", "-idct", "simple", "-x264-params", "asm=0",
      "-flags",     "+bitexact",              "-fflags", "+bitexact"};
  return options;
}

std::string TestClips::encode(const std::string& name, const std::vector<std::string>& args) const {
  const std::string path = (dir_ / name).string();
  // The same extension: it picks the muxer.
  const std::string plain_path = (dir_ / ("plain-code-" + name)).string();
  // `head` is taken by value so both commands start from their own copy; the output path goes
  // last, after "-y" (overwrite).
  const auto command = [&](std::vector<std::string> head, const std::string& output) {
    head.insert(head.end(), args.begin(), args.end());
    head.insert(head.end(), same_bytes_everywhere().begin(), same_bytes_everywhere().end());
    head.insert(head.end(), {"-y", output});
    return head;
  };
  // Side by side: the second making costs no time on a machine with a core
  // to spare.
  auto child = runtime::ChildProcess::spawn(command({"ffmpeg", "-nostdin", "-loglevel", "error"}, path));
  auto plain = runtime::ChildProcess::spawn(
      command({"ffmpeg", "-nostdin", "-loglevel", "error", "-cpuflags", "0"}, plain_path));
  // Both children are spawned before either is waited on, so they run concurrently.
  const auto out = child.communicate(kFfmpegTimeout);
  const auto plain_out = plain.communicate(kFfmpegTimeout);
  EXPECT_EQ(out.status.returncode(), 0) << out.stderr_data;
  EXPECT_EQ(plain_out.status.returncode(), 0) << plain_out.stderr_data;
  const std::string bytes = file_bytes(path);
  const std::string plain_bytes = file_bytes(plain_path);
  // A missing output reads as empty, so a failed run also fails this comparison.
  EXPECT_TRUE(bytes == plain_bytes) << "the clip " << name << " depends on the processor: " << bytes.size()
                                    << " bytes as ffmpeg runs by default, " << plain_bytes.size()
                                    << " with \"-cpuflags 0\"";
  std::error_code ignored;
  std::filesystem::remove(plain_path, ignored);
  return path;
}

std::string TestClips::video_streams(const std::string& path) {
  auto child = runtime::ChildProcess::spawn({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                             "stream=index,codec_name,width,height", "-of", "json", path});
  const auto out = child.communicate(kFfmpegTimeout);
  EXPECT_EQ(out.status.returncode(), 0) << out.stderr_data;
  // The "streams" list alone: an MPEG-TS lists its streams again in "programs".
  const nlohmann::json probed = nlohmann::json::parse(out.stdout_data, nullptr, /*allow_exceptions=*/false);
  std::string lines;
  if (!probed.is_object() || !probed.contains("streams")) {
    ADD_FAILURE() << "ffprobe printed no stream list for " << path << ": " << out.stdout_data;
    return lines;
  }
  for (const auto& stream : probed["streams"]) {
    // An absent field dumps as "null"; a typical line is "0,h264,320,240".
    lines += stream.value("index", nlohmann::json()).dump() + "," + stream.value("codec_name", "") + "," +
             stream.value("width", nlohmann::json()).dump() + "," + stream.value("height", nlohmann::json()).dump() +
             "\n";
  }
  return lines;
}

}  // namespace test_support
