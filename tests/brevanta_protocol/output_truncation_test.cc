// Truncation at the real limit: every oversized message here is just over
// 128 MiB (one is nine times that, for the kept-length floor), built once per
// test and changed in place.
#include "brevanta_protocol/output_truncation.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/log_capture.h"

namespace brevanta_protocol {
namespace {

using brevanta::api::Output;
using brevanta::api::RunnerItemOutput;
using brevanta::api::StatusCode;
using brevanta::logging::Level;
using brevanta::logging::testing::LogCapture;

constexpr std::int64_t kMax = MAX_RUNNER_RESPONSE_SIZE;
constexpr std::int64_t kTarget = 127506841;  // 95 percent of the limit
const std::string kSuffix(kTruncationSuffix);

std::int64_t size_of(const RunnerItemOutput& r) { return static_cast<std::int64_t>(r.ByteSizeLong()); }

// `n` bytes of `block` repeated (the last copy possibly partial), built by
// doubling so that large texts are cheap.
std::string repeated(std::string_view block, std::size_t n) {
  std::string s(block);
  while (s.size() < n) s.append(s);
  s.resize(n);
  return s;
}

const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";
// Whether `s` is a prefix of the repeated alphabet.
bool alphabet_prefix(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != kAlphabet[i % 26]) return false;
  }
  return true;
}

// Resizes `*filler` (a field of `r` that holds only repeated `fill` bytes) so
// that `r` serialises to exactly `total` bytes.
void grow_to(RunnerItemOutput& r, std::string* filler, std::int64_t total, char fill = 'x') {
  for (int i = 0; i < 3 && size_of(r) != total; ++i) {
    filler->resize(static_cast<std::size_t>(static_cast<std::int64_t>(filler->size()) + total - size_of(r)), fill);
  }
  ASSERT_EQ(size_of(r), total);
}

// The kept length of a cut value of `bytes` bytes at estimate `current`.
std::int64_t kept_chars(std::int64_t bytes, std::int64_t current) {
  double ratio = static_cast<double>(kTarget) / static_cast<double>(current);
  return std::max<std::int64_t>(100, static_cast<std::int64_t>((static_cast<double>(bytes) * ratio) * 0.9));
}

std::string details(std::int64_t before, std::int64_t after) {
  return "Original size: " + std::to_string(before) + " bytes, truncated to approx: " + std::to_string(after) +
         " bytes";
}

bool ends_with_suffix(const std::string& s) {
  return s.size() >= kSuffix.size() && s.compare(s.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

// The cases below build messages of the real limit's size. Under
// ThreadSanitizer every byte of them also takes shadow memory and every copy a
// shadow update, so they take minutes on a loaded machine; the function is
// stateless and these tests start no thread, so that build has nothing to find
// here and skips them. The normal and AddressSanitizer builds run them all.
class OutputTruncationAtTheLimit : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(BREVANTA_TSAN)
    GTEST_SKIP() << "single-threaded, with messages of 128 MiB to 1.2 GiB: nothing for ThreadSanitizer to check";
#endif
  }
};

TEST(OutputTruncation, MessagesWithinTheLimitOrWithoutResponseAreLeftAlone) {
  LogCapture capture;
  RunnerItemOutput empty;
  EXPECT_FALSE(truncate_runner_item_output(empty));
  EXPECT_FALSE(empty.has_multi_output_response());

  RunnerItemOutput small;
  small.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->set_raw(
      repeated(kAlphabet, 5000));
  std::string before = small.SerializeAsString();
  EXPECT_FALSE(truncate_runner_item_output(small));
  EXPECT_EQ(small.SerializeAsString(), before);
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(OutputTruncationAtTheLimit, ExactLimitIsKeptAndOneByteMoreIsCut) {
  LogCapture capture;
  RunnerItemOutput r;
  std::string* raw = r.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->mutable_raw();
  *raw = repeated(kAlphabet, static_cast<std::size_t>(kMax - 100));
  grow_to(r, raw, kMax);
  *raw = repeated(kAlphabet, raw->size());

  EXPECT_FALSE(truncate_runner_item_output(r));
  EXPECT_EQ(size_of(r), kMax);
  EXPECT_FALSE(r.multi_output_response().has_status());
  EXPECT_TRUE(capture.lines().empty());

  raw->push_back(kAlphabet[raw->size() % 26]);
  const std::int64_t original = kMax + 1;
  const auto text_bytes = static_cast<std::int64_t>(raw->size());
  ASSERT_EQ(size_of(r), original);
  EXPECT_TRUE(truncate_runner_item_output(r));

  const std::int64_t kept = kept_chars(text_bytes, original);
  const std::int64_t estimate = original - (text_bytes - (kept + 42));
  ASSERT_EQ(static_cast<std::int64_t>(raw->size()), kept + 42);
  EXPECT_TRUE(alphabet_prefix(std::string_view(*raw).substr(0, kept)));
  EXPECT_TRUE(ends_with_suffix(*raw));

  const auto& status = r.multi_output_response().status();
  EXPECT_EQ(status.code(), StatusCode::SUCCESS);
  EXPECT_EQ(status.description(), "Success (output truncated to fit size limit)");
  EXPECT_EQ(status.details(), details(original, estimate));
  EXPECT_LE(size_of(r), kMax);

  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, Level::warning);
  EXPECT_EQ(lines[0].message,
            "Runner response size (134217729 bytes) exceeds maximum allowed size (134217728 bytes). Truncating data "
            "to fit.");
  EXPECT_EQ(lines[1].level, Level::info);
  EXPECT_EQ(lines[1].message, "Successfully truncated response from 134217729 to approx " +
                                  std::to_string(estimate) + " bytes");
}

TEST_F(OutputTruncationAtTheLimit, KeptLengthCountsCharactersAndNeverSplitsOne) {
  RunnerItemOutput r;
  auto* response = r.mutable_multi_output_response();
  // 600 three-byte characters (1800 bytes): the kept length (1538) exceeds the
  // character count, so the text stays whole, gets the suffix, and the
  // estimate rises by 42.
  const std::string euro = "\xE2\x82\xAC";
  std::string* small = response->add_outputs()->mutable_data()->mutable_text()->mutable_raw();
  *small = repeated(euro, 1800);
  // Then a large text of blocks of 15 ASCII letters and one euro sign (18
  // bytes, 16 characters), whose cut lands within the multi-byte region of
  // some block unless lengths are counted in characters.
  const std::string block = std::string(15, 'a') + euro;
  Output* second = response->add_outputs();
  std::string* big = second->mutable_data()->mutable_text()->mutable_raw();
  const std::int64_t big_bytes = (kMax - 3000) / 18 * 18;
  *big = repeated(block, static_cast<std::size_t>(big_bytes));
  grow_to(r, second->mutable_id(), kMax + 1);
  const std::int64_t original = kMax + 1;

  EXPECT_TRUE(truncate_runner_item_output(r));

  EXPECT_EQ(*small, repeated(euro, 1800) + kSuffix);
  const std::int64_t kept = kept_chars(big_bytes, original + 42);
  const std::int64_t kept_bytes = kept / 16 * 18 + kept % 16;
  ASSERT_NE(kept_bytes, kept) << "the case does not tell characters from bytes";
  ASSERT_EQ(static_cast<std::int64_t>(big->size()), kept_bytes + 42);
  EXPECT_EQ(big->compare(0, static_cast<std::size_t>(kept_bytes),
                         repeated(block, static_cast<std::size_t>(kept_bytes))),
            0);
  EXPECT_TRUE(ends_with_suffix(*big));
  EXPECT_EQ(r.multi_output_response().status().details(),
            details(original, original + 42 - (big_bytes - (kept_bytes + 42))));
}

TEST_F(OutputTruncationAtTheLimit, TextsOfAtMost1000BytesStayAndCutTextsKeepAtLeast100Characters) {
  // The floor shows only when the estimate is more than nine times the
  // target, so this message is nine times the limit; its bulk lies in an
  // output id, which is never cut.
  RunnerItemOutput r;
  auto* response = r.mutable_multi_output_response();
  std::string* exact = response->add_outputs()->mutable_data()->mutable_text()->mutable_raw();
  *exact = repeated(kAlphabet, 1000);
  std::string* over = response->add_outputs()->mutable_data()->mutable_text()->mutable_raw();
  *over = repeated(kAlphabet, 1001);
  Output* bulk = response->add_outputs();
  const std::int64_t original = 9 * kMax;
  grow_to(r, bulk->mutable_id(), original);
  ASSERT_LT(kept_chars(1001, original), 100 + 1);

  EXPECT_TRUE(truncate_runner_item_output(r));

  EXPECT_EQ(*exact, repeated(kAlphabet, 1000));
  EXPECT_EQ(over->size(), 142u);
  EXPECT_EQ(*over, repeated(kAlphabet, 100) + kSuffix);
  EXPECT_EQ(r.multi_output_response().status().details(), details(original, original - (1001 - 142)));
}

TEST_F(OutputTruncationAtTheLimit, VisitedOutputLosesItsPayloadsAndIsMarkedFailed) {
  LogCapture capture;
  RunnerItemOutput r;
  auto* response = r.mutable_multi_output_response();
  Output* first = response->add_outputs();
  first->mutable_status()->set_code(StatusCode::SUCCESS);
  first->mutable_status()->set_req_id("req-1");
  std::string* text = first->mutable_data()->mutable_text()->mutable_raw();
  first->mutable_data()->mutable_image()->set_base64("0123456789");
  first->mutable_data()->mutable_image()->set_url("https://example.invalid/image.png");
  // The second output is never visited: the first one's cut already brings
  // the estimate under the target.
  Output* second = response->add_outputs();
  second->mutable_data()->mutable_text()->set_raw(repeated(kAlphabet, 2000));
  second->mutable_data()->mutable_image()->set_base64("abc");
  second->mutable_data()->mutable_audio()->set_base64("def");
  second->mutable_status()->set_code(StatusCode::SUCCESS);
  const std::string second_before = second->SerializeAsString();
  grow_to(r, text, kMax + 1, 'a');

  EXPECT_TRUE(truncate_runner_item_output(r));

  EXPECT_TRUE(ends_with_suffix(*text));
  EXPECT_TRUE(first->data().image().base64().empty());
  EXPECT_EQ(first->data().image().url(), "https://example.invalid/image.png");
  EXPECT_FALSE(first->data().has_audio());
  EXPECT_FALSE(first->data().has_video());
  EXPECT_EQ(first->status().code(), StatusCode::FAILURE);
  EXPECT_EQ(first->status().description(), "Binary data cleared due to size limit");
  EXPECT_EQ(first->status().details(), "Image/audio/video data was removed because response exceeded size limit");
  EXPECT_EQ(first->status().req_id(), "req-1");
  EXPECT_EQ(second->SerializeAsString(), second_before);
  EXPECT_EQ(capture.count("Cleared image.base64 due to size limit"), 1u);
  EXPECT_EQ(capture.count("Cleared"), 1u);
}

TEST_F(OutputTruncationAtTheLimit, BinaryPayloadsAreClearedInOrder) {
  LogCapture capture;
  RunnerItemOutput r;
  Output* output = r.mutable_multi_output_response()->add_outputs();
  std::string* image = output->mutable_data()->mutable_image()->mutable_base64();
  output->mutable_data()->mutable_audio()->set_base64("audio");
  output->mutable_data()->mutable_video()->set_base64("video!");
  grow_to(r, image, kMax + 1);
  const auto image_bytes = static_cast<std::int64_t>(image->size());

  EXPECT_TRUE(truncate_runner_item_output(r));

  EXPECT_TRUE(output->data().image().base64().empty());
  EXPECT_TRUE(output->data().audio().base64().empty());
  EXPECT_TRUE(output->data().video().base64().empty());
  EXPECT_EQ(output->status().code(), StatusCode::FAILURE);
  EXPECT_EQ(r.multi_output_response().status().code(), StatusCode::SUCCESS);
  EXPECT_EQ(r.multi_output_response().status().details(), details(kMax + 1, kMax + 1 - image_bytes - 5 - 6));
  std::vector<std::string> cleared;
  for (const auto& m : capture.messages()) {
    if (m.rfind("Cleared", 0) == 0) cleared.push_back(m);
  }
  EXPECT_EQ(cleared, (std::vector<std::string>{"Cleared image.base64 due to size limit",
                                               "Cleared audio.base64 due to size limit",
                                               "Cleared video.base64 due to size limit"}));
}

TEST_F(OutputTruncationAtTheLimit, PartsAreCutUntilTheEstimateFallsUnderTheTarget) {
  RunnerItemOutput r;
  auto* data = r.mutable_multi_output_response()->add_outputs()->mutable_data();
  data->mutable_text();  // text present but empty: skipped
  data->add_parts();     // no data: skipped
  data->add_parts()->mutable_data();  // empty value: skipped
  data->add_parts()->mutable_data()->set_string_value(repeated(kAlphabet, 1000));
  std::string* big = data->add_parts()->mutable_data()->mutable_string_value();
  data->add_parts()->mutable_data()->set_string_value(repeated(kAlphabet, 2000));
  grow_to(r, big, kMax + 1, 'a');

  EXPECT_TRUE(truncate_runner_item_output(r));

  EXPECT_TRUE(data->text().raw().empty());
  EXPECT_FALSE(data->parts(0).has_data());
  EXPECT_TRUE(data->parts(1).data().string_value().empty());
  EXPECT_EQ(data->parts(2).data().string_value(), repeated(kAlphabet, 1000));
  EXPECT_TRUE(ends_with_suffix(*big));
  EXPECT_LT(big->size(), static_cast<std::size_t>(kTarget));
  EXPECT_EQ(data->parts(4).data().string_value(), repeated(kAlphabet, 2000));
}

TEST_F(OutputTruncationAtTheLimit, ResponseStatusKeepsAFailureCode) {
  // Nothing here can be cut (no outputs; the bulk is in a status field that
  // truncation never touches), so the same message is oversized for every
  // row and its details report equal sizes.
  RunnerItemOutput r;
  auto* status = r.mutable_multi_output_response()->mutable_status();
  grow_to(r, status->mutable_internal_details(), kMax + 1);
  const std::string truncated = "Success (output truncated to fit size limit)";
  struct Row {
    const char* name;
    StatusCode code;
    const char* description;
    const char* details;
    StatusCode want_code;
    std::string want_description;
    std::string want_details_prefix;  // followed by the sizes
  };
  const Row rows[] = {
      {"unset", StatusCode::STATUS_CODE_UNSPECIFIED, "", "", StatusCode::SUCCESS, truncated, ""},
      {"success", StatusCode::SUCCESS, "Ok", "all good", StatusCode::SUCCESS, truncated, ""},
      {"model failure", StatusCode::FAILURE, "Model failed", "boom", StatusCode::FAILURE, "Model failed", "boom; "},
      {"processing failure without details", StatusCode::RUNNER_PROCESSING_FAILED, "Failed", "",
       StatusCode::RUNNER_PROCESSING_FAILED, "Failed", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    status->set_code(row.code);
    status->set_description(row.description);
    status->set_details(row.details);
    const std::int64_t original = size_of(r);
    ASSERT_GT(original, kMax);
    EXPECT_TRUE(truncate_runner_item_output(r));
    EXPECT_EQ(status->code(), row.want_code);
    EXPECT_EQ(status->description(), row.want_description);
    EXPECT_EQ(status->details(), row.want_details_prefix + details(original, original));
  }
}

}  // namespace
}  // namespace brevanta_protocol
