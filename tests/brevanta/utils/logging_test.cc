#include "brevanta/utils/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <barrier>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brevanta/utils/log_secrets.h"
#include "brevanta/utils/logging_sinks.h"
#include "brevanta/utils/secret_set.h"
#include "runtime/errors.h"
#include "support/log_capture.h"

namespace brevanta::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A value whose formatting is counted, to prove that disabled lines never
// format their arguments.
struct Counted {
  std::atomic<int>* formats;
};

}  // namespace
}  // namespace brevanta::logging

// %-style formatting of our own types goes through fmt::printf_formatter.
template <>
struct fmt::printf_formatter<brevanta::logging::Counted> {
  template <typename ParseCtx>
  constexpr auto parse(ParseCtx& ctx) {
    return ctx.begin();
  }
  template <typename Ctx>
  auto format(const brevanta::logging::Counted& c, Ctx& ctx) const {
    c.formats->fetch_add(1);
    std::string_view text = "counted";
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

namespace brevanta::logging {
namespace {

TEST(LoggingTest, WritesOnlyLinesAtOrAboveTheLevel) {
  testing::LogCapture capture(Level::info);
  logger().debug("hidden %d", 1);
  logger().info("info %d", 2);
  logger().warning("warning %s", "three");
  logger().error("error %.1f", 4.0);
  logger().fatal("fatal");

  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(capture.messages(), ElementsAre("info 2", "warning three", "error 4.0", "fatal"));
  EXPECT_EQ(lines[0].level, Level::info);
  EXPECT_EQ(lines[1].level, Level::warning);
  EXPECT_EQ(lines[2].level, Level::error);
  EXPECT_EQ(lines[3].level, Level::fatal);
  EXPECT_THAT(lines[1].line, HasSubstr(" WARNING "));
  EXPECT_THAT(lines[3].line, HasSubstr(" CRITICAL "));
  EXPECT_TRUE(logger().is_enabled_for(Level::info));
  EXPECT_FALSE(logger().is_enabled_for(Level::debug));
}

TEST(LoggingTest, DisabledLevelDoesNotFormatArguments) {
  std::atomic<int> formats{0};
  {
    testing::LogCapture capture(Level::warning);
    logger().info("value %s", Counted{&formats});
    EXPECT_EQ(formats.load(), 0);
    logger().warning("value %s", Counted{&formats});
    EXPECT_EQ(formats.load(), 1);
    EXPECT_THAT(capture.messages(), ElementsAre("value counted"));
  }
}

TEST(LoggingTest, LevelRestoredAfterCapture) {
  set_level(Level::warning);
  { testing::LogCapture capture(Level::debug); }
  EXPECT_EQ(level(), Level::warning);
  set_level(Level::info);
}

TEST(LoggingTest, EachThreadTagsItsOwnLines) {
  testing::LogCapture capture;
  // Both threads set their context before either logs, so a context that
  // leaked between threads would show on the other thread's line.
  std::barrier sync(2);
  auto worker = [&](std::string req, std::string orig) {
    set_logger_context(req, orig);
    sync.arrive_and_wait();
    logger().info("from %s", req);
    sync.arrive_and_wait();
    clear_logger_context();
    logger().info("untagged %s", req);
  };
  std::thread a(worker, "req-a", "orig-a");
  std::thread b(worker, "req-b", "orig-b");
  a.join();
  b.join();
  logger().info("main");

  int tagged = 0;
  for (const auto& l : capture.lines()) {
    if (l.message == "from req-a" || l.message == "from req-b") {
      ++tagged;
      ASSERT_TRUE(l.context.has_value()) << l.message;
      const std::string id = l.message.substr(5);
      EXPECT_EQ(l.context->req_id, id);
      EXPECT_EQ(l.context->orig_req_id, "orig-" + id.substr(4));
      EXPECT_THAT(l.line, HasSubstr("[req_id=" + id + " orig_req_id=orig-" + id.substr(4) + "] from " + id));
    } else {
      EXPECT_FALSE(l.context.has_value()) << l.message;
      EXPECT_THAT(l.line, Not(HasSubstr("req_id=")));
    }
  }
  EXPECT_EQ(tagged, 2);
  EXPECT_EQ(capture.lines().size(), 5u);
  EXPECT_FALSE(logger_context().has_value());
}

TEST(LoggingTest, SinksChangeWhileOtherThreadsLog) {
  testing::LogCapture capture;
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::atomic<bool> done{false};
  std::thread changer([&] {
    while (!done.load()) {
      testing::LogCapture passing(Level::info);  // adds, then removes, a sink
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      set_logger_context("req-" + std::to_string(t), "orig");
      for (int i = 0; i < kLines; ++i) logger().warning("line %d of %d", i, t);
    });
  }
  for (auto& w : writers) w.join();
  done.store(true);
  changer.join();
  EXPECT_EQ(capture.count("line "), static_cast<std::size_t>(kThreads * kLines));
}

TEST(LoggingTest, ExceptionLinesNameTheErrorKindAndMessage) {
  testing::LogCapture capture;
  try {
    throw runtime::InvalidArgumentError("bad value");
  } catch (...) {
    logger().exception("Failed item %s", "x1");
  }
  try {
    throw std::out_of_range("index 7");
  } catch (const std::exception&) {
    logger().exception("Lookup failed");
  }
  try {
    throw 42;
  } catch (...) {
    logger().exception("Odd failure");
  }
  logger().exception("Nothing in flight");

  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].message, "Failed item x1\nValueError: bad value");
  EXPECT_EQ(lines[0].level, Level::error);
  EXPECT_EQ(lines[1].message, "Lookup failed\nException: index 7");
  EXPECT_EQ(lines[2].message, "Odd failure\nException: unknown exception");
  EXPECT_EQ(lines[3].message, "Nothing in flight\nNoneType: None");
}

// A registered secret is hidden wherever it stands in a line: the message,
// the exception text and the thread's logging context; other text stays.
TEST(LoggingTest, RegisteredSecretsAreHiddenInTheWholeLine) {
  testing::LogCapture capture;
  const LogSecrets secrets({"S3cretPAT", "k3yK3y"});
  set_logger_context("req-S3cretPAT", "orig");
  logger().info("item %s of k3yK3y", "id-S3cretPATS3cretPAT");
  try {
    throw runtime::InvalidArgumentError("concept 'cid-S3cretPAT' is bad");
  } catch (...) {
    logger().exception("Failed to process with runner");
  }
  clear_logger_context();
  logger().info("S3cret");  // part of a secret is no secret

  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "item id-*** of ***");
  EXPECT_THAT(lines[0].line, HasSubstr("[req_id=req-*** orig_req_id=orig] item id-*** of ***"));
  EXPECT_EQ(lines[1].message, "Failed to process with runner\nValueError: concept 'cid-***' is bad");
  EXPECT_EQ(lines[2].message, "S3cret");
  for (const auto& line : lines) EXPECT_THAT(line.line, Not(HasSubstr("S3cretPAT")));
}

// A thread's context is masked again once the secrets change: a secret
// registered after the context was set (and a line was written with it) is
// hidden from the next line on, and shown again once it is gone.
TEST(LoggingTest, TheContextIsMaskedAfreshWhenTheSecretsChange) {
  testing::LogCapture capture;
  set_logger_context("req-lateSECRET1", "orig");
  logger().info("before");
  {
    const LogSecrets late({"lateSECRET1"});
    logger().info("registered");
  }
  logger().info("gone");
  clear_logger_context();
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0].line, HasSubstr("[req_id=req-lateSECRET1 orig_req_id=orig] before"));
  EXPECT_THAT(lines[1].line, HasSubstr("[req_id=req-*** orig_req_id=orig] registered"));
  EXPECT_THAT(lines[2].line, HasSubstr("[req_id=req-lateSECRET1 orig_req_id=orig] gone"));
}

// Every form a line carries a registered secret in is hidden: the text form
// of a message escapes it, a platform's echo may percent-encode it.
TEST(LoggingTest, EscapedFormsOfARegisteredSecretAreHidden) {
  testing::LogCapture capture;
  const std::string secret = "pa'ss\"w\\rd\xc3\xa9";
  const LogSecrets registered({secret});
  logger().info("description: \"camera rejected password pa\\'ss\\\"w\\\\rd\\303\\251\"");
  logger().info("url: pa%27ss%22w%5crd%C3%A9");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "description: \"camera rejected password ***\"");
  EXPECT_EQ(lines[1].message, "url: ***");
}

// A line that an adapter masked in one pass with the set registered now (its
// own secrets united with it) is not masked a second time; one masked before
// the registrations changed is masked again, so that a secret registered in
// between is still hidden. (The message quotes a secret verbatim here only to
// show which pass ran.)
TEST(LoggingTest, ALineMaskedWithTheRegisteredSetIsMaskedOnlyOnce) {
  testing::LogCapture capture;
  const LogSecrets first({"F1rstSecret"});
  const std::shared_ptr<const SecretSet> now = log_secret_set();
  ASSERT_NE(now, nullptr);
  logger().emit(Level::info, "pre-masked F1rstSecret", LogOptions{.masked_with_registered = now});
  const LogSecrets second({"S2condSecret"});
  logger().emit(Level::info, "stale F1rstSecret S2condSecret", LogOptions{.masked_with_registered = now});
  logger().emit(Level::info, "plain F1rstSecret", {});
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "pre-masked F1rstSecret");
  EXPECT_EQ(lines[1].message, "stale *** ***");
  EXPECT_EQ(lines[2].message, "plain ***");
}

// Registrations are counted: a secret stays hidden until every registration
// of it is gone (two runners with one PAT, two tasks that share a password),
// a moved registration is removed once, and secrets shorter than the minimum
// are not registered at all.
TEST(LoggingTest, SecretRegistrationsAreCountedAndRemovedExactly) {
  const std::string text = "a patSHARED b onlyFIRST c onlySECOND d 123";
  EXPECT_EQ(mask_log_secrets(text), text);
  {
    std::optional<LogSecrets> first(std::in_place, std::vector<std::string>{"patSHARED", "onlyFIRST", "123"});
    EXPECT_EQ(first->secrets(), (std::vector<std::string>{"onlyFIRST", "patSHARED"}));
    LogSecrets second({"patSHARED", "onlySECOND", "patSHARED"});
    EXPECT_EQ(mask_log_secrets(text), "a *** b *** c *** d 123");
    first.reset();
    EXPECT_EQ(mask_log_secrets(text), "a *** b onlyFIRST c *** d 123");
    LogSecrets moved(std::move(second));
    LogSecrets assigned;
    assigned = std::move(moved);
    EXPECT_EQ(mask_log_secrets(text), "a *** b onlyFIRST c *** d 123");
  }
  EXPECT_EQ(mask_log_secrets(text), text);
}

// Lines written while secrets come and go on another thread: a secret
// registered for the whole run is hidden in every one of them.
TEST(LoggingTest, SecretsChangeWhileOtherThreadsLog) {
  testing::LogCapture capture(Level::info);
  const LogSecrets stable({"stableSECRET"});
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; !done.load(); ++i) {
      const LogSecrets passing({"passing-" + std::to_string(i % 7), "stableSECRET"});
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) logger().warning("line %d of %d: stableSECRET", i, t);
    });
  }
  for (auto& w : writers) w.join();
  done.store(true);
  changer.join();
  EXPECT_EQ(capture.count(": ***"), static_cast<std::size_t>(kThreads * kLines));
  EXPECT_EQ(capture.count("stableSECRET"), 0u);
}

TEST(LoggingTest, BadFormatNeverThrows) {
  testing::LogCapture capture;
  logger().info("two %d %d", 1);
  logger().info("%q", 1);
  logger().info("plain 100%");  // no arguments: written as it is
  logger().info("%d items", "many");
  auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "two %d %d [log format does not match its arguments]");
  EXPECT_EQ(messages[1], "%q [log format does not match its arguments]");
  EXPECT_EQ(messages[2], "plain 100%");
  EXPECT_EQ(messages[3], "%d items [log format does not match its arguments]");
}

TEST(LoggingTest, PercentSTakesNumbersAsTheirText) {
  testing::LogCapture capture;
  logger().warning("Failed to move child process %s into process group %s: %s", 12, 34L, std::string("denied"));
  logger().info("%s of %d took %s s, %.1f%%", 3u, 4, 2.5, 99.0);
  logger().info("%s %s", 1.0, true);
  EXPECT_THAT(capture.messages(), ::testing::ElementsAre("Failed to move child process 12 into process group 34: denied",
                                                         "3 of 4 took 2.5 s, 99.0%", "1.0 true"));
}

// A sink whose every write fails, standing for an output stream that is
// already closed.
class FailingSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg&) override { throw std::runtime_error("stream closed"); }
  void flush_() override {}
};

TEST(LoggingTest, OutputFailureIsReportedOnlyWhileRaiseExceptionsIsOn) {
  auto failing = std::make_shared<FailingSink>();
  testing::LogCapture capture;
  add_sink(failing);
  ASSERT_TRUE(raise_exceptions());

  ::testing::internal::CaptureStderr();
  logger().info("with the switch on");
  std::string on = ::testing::internal::GetCapturedStderr();

  set_raise_exceptions(false);
  ::testing::internal::CaptureStderr();
  logger().info("with the switch off");
  std::string off = ::testing::internal::GetCapturedStderr();
  set_raise_exceptions(true);
  remove_sink(failing);

  EXPECT_THAT(on, HasSubstr("--- Logging error ---\nstream closed"));
  EXPECT_THAT(off, Not(HasSubstr("Logging error")));
  EXPECT_THAT(off, HasSubstr("with the switch off"));  // the other sinks still get the line
  EXPECT_THAT(capture.messages(), ElementsAre("with the switch on", "with the switch off"));
}

TEST(LoggingTest, FailedStderrWriteDoesNotDisturbTheCaller) {
  testing::LogCapture capture;
  std::fflush(stderr);
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ASSERT_EQ(::dup2(full, 2), 2);
  for (bool on : {true, false}) {
    set_raise_exceptions(on);
    logger().info("into a full device");
  }
  set_raise_exceptions(true);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(full);
  logger().info("after");
  EXPECT_THAT(capture.messages(), ElementsAre("into a full device", "into a full device", "after"));
}

TEST(LoggingTest, LevelNamesRoundTrip) {
  struct Row {
    const char* text;
    std::optional<Level> level;
  };
  const Row rows[] = {{"DEBUG", Level::debug},   {"debug", Level::debug},     {"INFO", Level::info},
                      {"WARNING", Level::warning}, {"WARN", Level::warning},  {"ERROR", Level::error},
                      {"CRITICAL", Level::fatal}, {"FATAL", Level::fatal},     {"", std::nullopt},
                      {"INFOX", std::nullopt},    {"10", std::nullopt}};
  for (const Row& row : rows) EXPECT_EQ(parse_level(row.text), row.level) << row.text;
  for (Level l : {Level::debug, Level::info, Level::warning, Level::error, Level::fatal}) {
    EXPECT_EQ(parse_level(level_name(l)), l);
  }
}

}  // namespace
}  // namespace brevanta::logging
