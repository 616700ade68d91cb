// The reader of ffmpeg's standard error: lines logged masked, the last ones
// kept, repeated lines logged once with a count, over-long lines cut without
// cutting a secret in two, and an end that never waits on a writer that keeps
// the pipe open; the notable lines kept apart.
#include "brevanta_protocol/auto_annotation_task/stderr_drain.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brevanta/utils/log_secrets.h"
#include "brevanta_protocol/auto_annotation_task/task_secrets.h"
#include "support/recording_logger.h"
#include "support/text_form_escaped.h"

namespace brevanta_protocol {
namespace {

using namespace std::chrono_literals;

class StderrDrainTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  void TearDown() override { close_writer(); }

  void write_all(const std::string& text) const {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fds_[1], text.data() + done, text.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  void close_writer() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  // A drain over the read end; the task's secret is "SECRET".
  std::unique_ptr<StderrDrain> drain() { return drain(secrets_); }
  std::unique_ptr<StderrDrain> drain(const TaskSecrets& secrets,
                                     std::function<StderrDrain::Notable(std::string_view)> notable = {}) {
    return std::make_unique<StderrDrain>(fds_[0], "ffmpeg", secrets, nullptr, log_, std::move(notable));
  }
  // Writes `text`, closes the write end and waits for the drain's end.
  void write_to_the_end(StderrDrain& reader, const std::string& text) {
    write_all(text);
    close_writer();
    ASSERT_TRUE(reader.wait_for_end(60s));
  }

  int fds_[2] = {-1, -1};
  const TaskSecrets secrets_{"", "SECRET"};
  test_support::RecordingLogger log_;
};

TEST_F(StderrDrainTest, LogsEachLineMaskedAndKeepsTheLastOnes) {
  auto reader = drain();
  std::string text = "first SECRET line\r\n\n  \n";
  for (int i = 2; i <= 12; ++i) text += "line " + std::to_string(i) + (i % 2 == 0 ? "\n" : "\r");
  write_all(text + "no newline at the end");
  close_writer();
  ASSERT_TRUE(reader->wait_for_end(60s));
  const std::vector<std::string> messages = log_.messages(brevanta::logging::Level::warning);
  ASSERT_EQ(messages.size(), 13u);
  EXPECT_EQ(messages.front(), "ffmpeg: first *** line");
  EXPECT_EQ(messages.back(), "ffmpeg: no newline at the end");
  const std::vector<std::string> kept = reader->last_lines();
  ASSERT_EQ(kept.size(), StderrDrain::kKeptLines);
  EXPECT_EQ(kept.front(), "line 4");
  EXPECT_EQ(kept.back(), "no newline at the end");
  reader->finish(60s);
}

// The lines the task looks for are kept, masked, however many lines follow
// them: the first of those rated to keep the first (ffmpeg's report of a
// failed read), and the last of those rated to keep the last (damage found
// at the end of what was read); each is picked as read.
TEST_F(StderrDrainTest, TheNotableLinesAreKeptPastTheLastOnes) {
  auto reader = drain(secrets_, [](std::string_view line) {
    if (line.starts_with("SECRET: ")) return StderrDrain::Notable::kKeepFirst;
    return line.starts_with("damage") ? StderrDrain::Notable::kKeepLast : StderrDrain::Notable::kNo;
  });
  std::string text = "before\ndamage 1 SECRET\nSECRET: Input/output error\nSECRET: Connection timed out\n";
  text += "damage 2 SECRET\n";
  for (std::size_t i = 0; i < StderrDrain::kKeptLines; ++i) text += "after " + std::to_string(i) + "\n";
  write_all(text);
  close_writer();
  ASSERT_TRUE(reader->wait_for_end(60s));
  EXPECT_EQ(reader->first_notable_line(), "***: Input/output error");
  EXPECT_EQ(reader->last_notable_line(), "damage 2 ***");
  EXPECT_EQ(reader->last_lines().front(), "after 0");
  reader->finish(60s);
}

// ffmpeg repeats a warning for every frame, each time naming a new object by
// its address: the warning is logged once and then its count, and the kept
// lines stay distinct, so the line that tells why ffmpeg failed is kept.
TEST_F(StderrDrainTest, ARepeatedLineIsLoggedOnceWithItsCount) {
  auto reader = drain();
  std::string text = "Input #0, from 'SECRET':\n";
  for (int i = 0; i < 36; ++i) {
    std::ostringstream line;
    line << "[swscaler @ 0x55ca511f6c00] [swscaler @ 0x" << std::hex << 0x55ca51216900 + 0x11000 * i
         << "] deprecated pixel format used\n";
    text += line.str();
  }
  text += "frame=    9 fps=2.2\rframe=    9 fps=2.2\r";
  text += "pipe:1: Invalid data found when processing input\n";
  text += "[mjpeg @ 0x1f] Invalid data found when processing input\n";
  text += "pipe:1: Invalid data found when processing input\n";
  text += "pipe:1: Invalid data found when processing input\n";
  write_all(text);
  close_writer();
  ASSERT_TRUE(reader->wait_for_end(60s));
  const std::vector<std::string> expected_log = {
      "ffmpeg: Input #0, from '***':",
      "ffmpeg: [swscaler @ 0x55ca511f6c00] [swscaler @ 0x55ca51216900] deprecated pixel format used",
      "ffmpeg: last message repeated 35 more times",
      "ffmpeg: frame=    9 fps=2.2",
      "ffmpeg: last message repeated 1 more time",
      "ffmpeg: pipe:1: Invalid data found when processing input",
      "ffmpeg: [mjpeg @ 0x1f] Invalid data found when processing input",
      "ffmpeg: pipe:1: Invalid data found when processing input",
      "ffmpeg: last message repeated 1 more time",
  };
  EXPECT_EQ(log_.messages(brevanta::logging::Level::warning), expected_log);
  const std::vector<std::string> expected_kept = {
      "Input #0, from '***':",
      "[swscaler @ 0x55ca511f6c00] [swscaler @ 0x55ca51216900] deprecated pixel format used (repeated 35 more times)",
      "frame=    9 fps=2.2 (repeated 1 more time)",
      "pipe:1: Invalid data found when processing input",
      "[mjpeg @ 0x1f] Invalid data found when processing input",
      "pipe:1: Invalid data found when processing input (repeated 1 more time)",
  };
  EXPECT_EQ(reader->last_lines(), expected_kept);
  reader->finish(60s);
}

TEST_F(StderrDrainTest, ACutLineHoldsNoPartOfASecret) {
  const std::size_t limit = StderrDrain::kMaxLineBytes;
  const std::string secret = "SECRET";
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"a secret starts before the cut and ends after it", std::string(limit - 3, 'a') + secret},
      {"only a secret's start fits the read-ahead", std::string(limit + 3, 'a') + secret},
      // Masked, the ten secrets shrink the line: the start of the last one,
      // read up to the read-ahead, would come before the cut.
      {"secrets before it shorten the line", [&] {
         std::string line;
         for (int i = 0; i < 10; ++i) line += secret;
         return line + std::string(limit + secret.size() - line.size() - 3, 'a') + secret;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    log_.clear();
    auto reader = drain();
    write_all(c.line + std::string(limit, 'b') + "\nafter\n");
    close_writer();
    ASSERT_TRUE(reader->wait_for_end(60s));
    const std::vector<std::string> kept = reader->last_lines();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].find("SEC"), std::string::npos) << kept[0];
    EXPECT_TRUE(kept[0].ends_with(" ... (cut)"));
    EXPECT_LE(kept[0].size(), limit + 10);
    EXPECT_EQ(kept[1], "after");
    reader->finish(60s);
  }
}

// A secret the task does not know, registered with the process logger (the
// runner's PAT, longer than any secret of the task's), straddling the cut:
// masked whole before the line is cut, so that neither the line logged nor
// the line kept for the failure details holds its start.
TEST_F(StderrDrainTest, ARegisteredSecretIsMaskedBeforeTheCut) {
  const std::string pat = "PATq7Zx9w2LmN4pR8sT1vW3yPATq7Zx9w2LmN4pR8sT1vW3y";  // 48 bytes
  const brevanta::logging::LogSecrets registered({pat});
  const TaskSecrets no_secrets("file.mkv", "");
  auto reader = drain(no_secrets);
  write_to_the_end(*reader, std::string(StderrDrain::kMaxLineBytes - 6, 'a') + pat + std::string(100, 'b') +
                                "\nsaid " + pat + "\n");
  const std::vector<std::string> kept = reader->last_lines();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(kept[0].ends_with(" ... (cut)"));
  EXPECT_EQ(kept[1], "said ***");
  for (const std::string& text : log_.messages()) EXPECT_EQ(text.find(pat.substr(0, 4)), std::string::npos) << text;
  for (const std::string& text : kept) EXPECT_EQ(text.find(pat.substr(0, 4)), std::string::npos) << text;
  reader->finish(60s);
}

// `text` escaped `levels` times over: each byte as an octal escape ("\101"),
// then each byte of that percent-encoded, and so on (0: `text` itself). Its
// longest form: 4 * 3 * 3 bytes a byte at three levels.
std::string escaped(const std::string& text, int levels) {
  std::string form = text;
  for (int level = 1; level <= levels; ++level) {
    std::string next;
    for (const char c : form) {
      const auto u = static_cast<unsigned char>(c);
      if (level == 1) {
        next += '\\';
        for (const int shift : {6, 3, 0}) next += static_cast<char>('0' + ((u >> shift) & 7));
      } else {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        next += '%';
        next += kDigits[u >> 4];
        next += kDigits[u & 15];
      }
    }
    form = std::move(next);
  }
  return form;
}

// `text` with every byte as JSON's "\u00XX", `levels` times over: the longest
// form the masking reads, 6 * 6 * 6 bytes a byte at three levels.
std::string json_escaped(const std::string& text, int levels) {
  std::string form = text;
  for (int level = 1; level <= levels; ++level) form = test_support::escaped(form, test_support::Escape::kJsonAll);
  return form;
}

// A form of a task's secret or of a registered one that starts just before
// the cut and ends far beyond it (a key escaped three times over takes 36
// bytes a byte as octal and then percent escapes, 216 as JSON's "\u00XX" at
// every level) is read and masked whole: no part of it is left in the line
// logged or kept. A task without secrets of its own reads as far ahead for
// the registered ones.
TEST_F(StderrDrainTest, AFormOfASecretAcrossTheCutIsMaskedWhole) {
  const std::size_t limit = StderrDrain::kMaxLineBytes;
  const std::string key = "k3yQ7vZ9w2LmN4pR8sT";
  const std::string pat = "PATq7Zx9w2LmN4pR8sT1vW3yPATq7Zx9w2LmN4pR8sT1vW3y";
  const TaskSecrets with_key("file.mkv", key);
  const TaskSecrets no_secrets("file.mkv", "");
  const brevanta::logging::LogSecrets registered({pat});
  std::vector<std::function<std::string(const std::string&)>> forms;
  for (int levels = 0; levels <= 3; ++levels) {
    forms.push_back([levels](const std::string& secret) { return escaped(secret, levels); });
  }
  forms.push_back([](const std::string& secret) { return json_escaped(secret, 3); });
  for (const auto& form_of : forms) {
    for (const auto& [secrets, secret] : {std::pair<const TaskSecrets*, std::string>{&with_key, key},
                                          std::pair<const TaskSecrets*, std::string>{&no_secrets, pat}}) {
      const std::string form = form_of(secret);
      SCOPED_TRACE(form.substr(0, 80));
      ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
      log_.clear();
      auto reader = drain(*secrets);
      write_to_the_end(*reader, std::string(limit - 10, 'x') + form + std::string(limit, 'y') + "\nafter\n");
      std::vector<std::string> shown = reader->last_lines();
      ASSERT_EQ(shown.size(), 2u);
      EXPECT_TRUE(shown[0].ends_with(" ... (cut)"));
      for (const std::string& line : log_.messages()) shown.push_back(line);
      for (const std::string& text : shown) {
        for (std::size_t i = 0; i + 4 <= form.size(); ++i) {
          const std::size_t at = text.find(form.substr(i, 4));
          ASSERT_EQ(at, std::string::npos) << text.substr(at > 20 ? at - 20 : 0, 60);
        }
      }
      reader->finish(60s);
    }
  }
}

// The runner's PAT, registered with the process logger, may hold a secret of
// the task (here a query value): each line is masked once with both sets
// together, so that no part of the PAT is left.
TEST_F(StderrDrainTest, ARegisteredSecretThatHoldsATasksSecretLeavesNoPartOfIt) {
  const std::string pat = "7f3a9c3600b2e4d1a8c0f5e7d9b3a1c6";
  const brevanta::logging::LogSecrets registered({pat});
  for (const char* url : {"https://host/v.mp4?X-Amz-Expires=3600", "https://host/v.mp4?api_key=3600b2e4"}) {
    SCOPED_TRACE(url);
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    log_.clear();
    const TaskSecrets secrets(url, "");
    auto reader = drain(secrets);
    write_to_the_end(*reader, "upstream rejected Key " + pat + "\n");
    EXPECT_EQ(reader->last_lines(), std::vector<std::string>{"upstream rejected Key ***"});
    EXPECT_EQ(log_.messages(), std::vector<std::string>{"ffmpeg: upstream rejected Key ***"});
    reader->finish(60s);
  }
}

TEST_F(StderrDrainTest, FinishStopsWaitingForAWriterThatKeepsThePipeOpen) {
  auto reader = drain();
  write_all("still running\n");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (reader->last_lines().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(reader->wait_for_end(50ms));
  reader->finish(100ms);  // returns although the write end stays open
  EXPECT_EQ(reader->last_lines(), std::vector<std::string>{"still running"});
  reader->finish(100ms);  // again: nothing left to do
}

}  // namespace
}  // namespace brevanta_protocol
