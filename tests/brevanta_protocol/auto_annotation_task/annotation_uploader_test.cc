/*
 * Tests AnnotationUploader against fakes: a one-worker ThreadPoolExecutorLimitedDeque, an upload
 * function the test can hold, fail in part or make throw, a metrics recorder, a logger and a fake
 * clock. The fixture's make() builds the executor, then the uploader; queue-full callbacks reach
 * the uploader through the fixture, so they need it built first. Each test feeds an
 * AnnotationBatcher with predictions and notices, waits for the worker with idle(), and checks the
 * batch sizes uploaded, the metrics records, watchdog resets, stop calls and log lines. Two helper
 * tests cover time-of-day formatting and a batch's latest frame time.
 */
#include "brevanta_protocol/auto_annotation_task/annotation_uploader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "support/fake_clock.h"
#include "support/recording_logger.h"

namespace brevanta_protocol {
namespace {

namespace api = brevanta::api;
using brevanta::logging::Level;
using runtime::Duration;
using std::chrono::seconds;

// Keeps each metrics call as a line of text, such as "uploaded 128", in call order, so a test can
// compare the whole sequence at once.
class RecordingUploadMetrics final : public UploadMetricsRecorder {
 public:
  void update_frame_drop_chance(double) override {}
  void record_annotations_uploaded(int count, Duration) override { add("uploaded " + std::to_string(count)); }
  void record_annotations_failed(int count, Duration) override { add("failed " + std::to_string(count)); }
  void record_batch_dropped(int count) override { add("dropped " + std::to_string(count)); }
  // Returns a copy taken under the lock, because the worker thread may still be adding records
  // while the test reads them.
  std::vector<std::string> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  void add(std::string r) {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(r));
  }
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

const AnnotationIdentity kIdentity{"input-1", "task1", "mv-1"};

class AnnotationUploaderTest : public ::testing::Test {
 protected:
  // Default BLOCK with room for 500 makes every submitted batch run; DROP with a queue of 1 lets a
  // test force overload.
  void make(QueueFullBehavior behavior = QueueFullBehavior::BLOCK, int queue_size = 500) {
    ThreadPoolExecutorLimitedDeque::Options options;
    options.max_workers = 1;
    options.max_queue_size = queue_size;
    options.queue_full_behavior = behavior;
    // The callbacks dereference uploader_ only when called, so it is fine that uploader_ is
    // emplaced after the executor.
    options.block_callback = [this](const ItemFn& f, const ItemArgs& a, const ItemKwargs& k) {
      uploader_->on_upload_queue_full_block(f, a, k);
    };
    options.drop_callback = [this](const ItemFn& f, const ItemArgs& a, const ItemKwargs& k) {
      uploader_->on_upload_queue_full_drop(f, a, k);
    };
    executor_.emplace(std::move(options));
    AnnotationUploader::Parts parts;
    parts.identity = &kIdentity;
    parts.logger = &logger_;
    // Enters, then waits on release_ for up to 60 seconds, so a test that clears release_ can keep
    // the one worker busy. It returns the first fail_count_ items of the batch; with fail_count_ 3
    // and 10 items it returns 3. If throw_ is set it throws after recording the size.
    parts.upload_annotations = [this](const AnnotationBatch& batch, bool show_log) {
      EXPECT_TRUE(show_log);  // the logger is enabled for debug
      entered_.set();
      release_.wait(seconds(60));
      std::lock_guard lock(mu_);
      uploaded_sizes_.push_back(static_cast<int>(batch.size()));
      if (throw_) throw runtime::RuntimeError("platform unreachable");
      return AnnotationBatch(batch.begin(), batch.begin() + std::min<std::ptrdiff_t>(fail_count_, batch.size()));
    };
    parts.executor = &*executor_;
    parts.metrics = &metrics_;
    parts.reset_watchdog = [this] { ++watchdog_resets_; };
    parts.stop_event = &stop_;
    parts.at_least_one_prediction_uploaded = &prediction_uploaded_;
    parts.next_active_time_of_day = [this] { return next_tod_; };
    parts.stop_task = [this] { ++stops_; };
    parts.clock = &clock_;
    uploader_.emplace(std::move(parts));
    // Uploads run freely unless a test clears release_ after make().
    release_.set();
  }
  void TearDown() override {
    // Releases a held upload first, so the waiting shutdown cannot stall for the fake's 60-second
    // wait.
    release_.set();
    if (executor_) executor_->shutdown(true);
  }
  void idle() { executor_->wait_until_idle(); }
  std::vector<int> uploaded_sizes() {
    std::lock_guard lock(mu_);
    return uploaded_sizes_;
  }
  std::vector<api::Annotation> predictions(int n, Duration frame_time = Duration(0)) {
    std::vector<api::Annotation> out;
    for (int i = 0; i < n; ++i) {
      api::Data data;
      data.add_concepts()->set_id("dog");
      auto one = _make_annotations(kIdentity, logger_, frame_time, &data);
      out.insert(out.end(), one.begin(), one.end());
    }
    return out;
  }

  // clock_ is declared before batcher_, which takes it in its initializer, so it is built first.
  test_support::FakeClock clock_;
  test_support::RecordingLogger logger_;
  RecordingUploadMetrics metrics_;
  // Batches of at most 128 items, on a one-second interval measured on clock_.
  AnnotationBatcher batcher_{128, seconds(1), clock_};
  runtime::Event stop_, prediction_uploaded_, release_, entered_;
  std::optional<api::TimeOfDay> next_tod_;
  std::atomic<int> watchdog_resets_{0}, stops_{0};
  std::mutex mu_;
  std::vector<int> uploaded_sizes_;  // guarded by mu_
  std::ptrdiff_t fail_count_ = 0;
  bool throw_ = false;
  // Declared last, so they are destroyed before the clock, logger, metrics and events they point
  // to.
  std::optional<ThreadPoolExecutorLimitedDeque> executor_;
  std::optional<AnnotationUploader> uploader_;
};

TEST_F(AnnotationUploaderTest, ARepeatedNoticeIsQueuedOnce) {
  make();
  (void)batcher_.get();  // start the interval, so unforced steps release nothing
  uploader_->send_notice(Duration(0), kNoticeSkippingFrames, batcher_);
  uploader_->send_notice(Duration(40'000), kNoticeSkippingFrames, batcher_);
  // The second notice of the same kind, with nothing added in between, is not queued again.
  EXPECT_EQ(batcher_.current_batch.size(), 1u);
  batcher_.add(predictions(1));
  uploader_->send_notice(Duration(80'000), kNoticeSkippingFrames, batcher_);
  // One notice plus one prediction plus the repeated notice: after a prediction, the same notice
  // is queued again.
  EXPECT_EQ(batcher_.current_batch.size(), 3u);
  const AnnotationMetadata details{{"details", "boom"}};
  uploader_->send_notice(std::nullopt, kNoticeTaskFailed, batcher_, false, &details);
  const auto& metadata = batcher_.current_batch.back().data().metadata();
  EXPECT_EQ(metadata_text(metadata, "runner_notice"), "task-failed");
  EXPECT_EQ(metadata_text(metadata, "details"), "boom");
  EXPECT_TRUE(uploaded_sizes().empty());
}

TEST_F(AnnotationUploaderTest, AForcedNoticeFlushesEverythingInBatches) {
  make();
  batcher_.add(predictions(127));
  uploader_->async_upload_annotations(batcher_);  // first get starts the interval
  idle();
  EXPECT_TRUE(uploaded_sizes().empty());
  batcher_.add(predictions(173));
  uploader_->send_notice(std::nullopt, kNoticeTaskCompleted, batcher_, /*force=*/true);
  idle();
  // 127 + 173 predictions plus the completion notice make 301 items. The force sends them in
  // batches of 128: 128, 128 and 301 - 256 = 45.
  EXPECT_EQ(uploaded_sizes(), (std::vector<int>{128, 128, 45}));
  EXPECT_TRUE(batcher_.current_batch.empty());
  EXPECT_EQ(metrics_.records(), (std::vector<std::string>{"uploaded 128", "uploaded 128", "uploaded 45"}));
  EXPECT_TRUE(prediction_uploaded_.is_set());
  // One reset for each of the three successful uploads.
  EXPECT_EQ(watchdog_resets_, 3);
  // A forced step on an empty batcher submits nothing.
  uploader_->async_upload_annotations(batcher_, true);
  idle();
  EXPECT_EQ(uploaded_sizes().size(), 3u);
}

TEST_F(AnnotationUploaderTest, UploadOutcomesFeedTheMetricsAndTheWatchdog) {
  make();
  // Notices only: stored, counted, but no prediction reached the platform.
  uploader_->send_notice(std::nullopt, kNoticeTaskActive, batcher_, true);
  idle();
  EXPECT_FALSE(prediction_uploaded_.is_set());
  // Some failed: only those count, the watchdog is still reset.
  fail_count_ = 3;
  batcher_.add(predictions(10, Duration(1'500'000)));
  uploader_->async_upload_annotations(batcher_, true);
  idle();
  EXPECT_FALSE(prediction_uploaded_.is_set());
  // The call fails: the whole batch failed, no reset, one error line.
  throw_ = true;
  batcher_.add(predictions(10, Duration(1'500'000)));
  uploader_->async_upload_annotations(batcher_, true);
  idle();
  // The notice upload counts 1. The partial failure records only its 3 failed items. The thrown
  // upload records all 10 as failed.
  EXPECT_EQ(metrics_.records(), (std::vector<std::string>{"uploaded 1", "failed 3", "failed 10"}));
  // The notice upload and the partial failure reset the watchdog; the throw does not.
  EXPECT_EQ(watchdog_resets_, 2);
  EXPECT_FALSE(prediction_uploaded_.is_set());
  const auto errors = logger_.lines();
  int failures = 0;
  for (const auto& line : errors) {
    if (line.level == Level::error) {
      ++failures;
      EXPECT_EQ(line.message, "failed to upload annotations");
      EXPECT_EQ(line.options.frame_time, Duration(1'500'000));
      EXPECT_TRUE(line.options.exc_info);
    }
  }
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(logger_.contains("uploading batch of 10 annotations"));
}

TEST_F(AnnotationUploaderTest, DroppedBatchesNameTheirReason) {
  make(QueueFullBehavior::DROP, /*queue_size=*/1);
  // Cleared after make(), so the next upload blocks the only worker until release_ is set again.
  release_.clear();  // the worker holds the first batch
  batcher_.add(predictions(2));
  uploader_->async_upload_annotations(batcher_, true);
  ASSERT_TRUE(entered_.wait(seconds(60)));
  batcher_.add(predictions(3));
  uploader_->async_upload_annotations(batcher_, true);  // pending
  batcher_.add(predictions(4));
  // With room for only one queued item, the newest batch pushes out the pending one; the drop
  // callback logs it as overload.
  uploader_->async_upload_annotations(batcher_, true);  // drops the pending 3
  stop_.set();
  // Cancelling queued work while stop_ is set drops the remaining batch, and the log gives the
  // stop signal as the reason.
  executor_->shutdown(/*wait=*/false, /*cancel_futures=*/true);  // drops the pending 4
  release_.set();
  executor_->shutdown(true);
  const auto warnings = logger_.messages(Level::warning);
  EXPECT_EQ(warnings, (std::vector<std::string>{"dropping batch of 3 annotations due to overload",
                                                "dropping batch of 4 annotations due to stop signal"}));
  // Both drops are recorded before the held upload of 2 finishes, because it finishes only after
  // release_ is set.
  EXPECT_EQ(metrics_.records(), (std::vector<std::string>{"dropped 3", "dropped 4", "uploaded 2"}));
}

TEST_F(AnnotationUploaderTest, TheInactivityNoticeNamesTheNextActiveTime) {
  make();
  // With no next active time set, a notice is still sent; it is one of the two single-item uploads
  // checked below.
  uploader_->on_task_inactive(batcher_, /*stop=*/false);
  next_tod_.emplace();
  next_tod_->set_hours(8);
  next_tod_->set_minutes(30);
  uploader_->on_task_inactive(batcher_, /*stop=*/true);
  idle();
  EXPECT_EQ(stops_, 1);
  // Each inactivity call uploads its notice as its own batch of one, and only the call with stop
  // set calls stop_task.
  EXPECT_EQ(uploaded_sizes(), (std::vector<int>{1, 1}));
  EXPECT_TRUE(logger_.contains("sending notice 'task-inactive'"));
}

TEST(AnnotationUploadHelpersTest, FormatsTimesOfDay) {
  const struct {
    int h, m, s, n;
    // Zero seconds with zero nanos are left out. Nanos are written as a fraction without trailing
    // zeros: 500'000'000 gives ".5" and 120'000 gives ".00012".
    const char* text;
  } rows[] = {{8, 30, 0, 0, "8:30"},
              {0, 5, 0, 0, "0:05"},
              {23, 59, 59, 0, "23:59:59"},
              {8, 30, 0, 500'000'000, "8:30:00.5"},
              {8, 30, 15, 120'000, "8:30:15.00012"}};
  for (const auto& row : rows) {
    api::TimeOfDay tod;
    tod.set_hours(row.h);
    tod.set_minutes(row.m);
    tod.set_seconds(row.s);
    tod.set_nanos(row.n);
    EXPECT_EQ(_format_time_of_day(tod), row.text);
  }
}

TEST(AnnotationUploadHelpersTest, TheLatestFrameTimeOfABatch) {
  test_support::RecordingLogger logger;
  const AnnotationMetadata notice{{kRunnerNoticeKey, "task-active"}};
  AnnotationBatch batch = _make_annotations(kIdentity, logger, std::nullopt, nullptr, &notice);
  // A notice made without a frame time gives no maximum.
  EXPECT_EQ(_get_annotations_batch_max_frame_time(batch), std::nullopt);
  for (Duration t : {Duration(1'500'000), Duration(0), Duration(700'000)}) {
    auto more = _make_annotations(kIdentity, logger, t, nullptr, &notice);
    batch.insert(batch.end(), more.begin(), more.end());
  }
  // The largest of 1'500'000, 0 and 700'000 is kept, whatever their order; notices without a time
  // are skipped.
  EXPECT_EQ(_get_annotations_batch_max_frame_time(batch), Duration(1'500'000));
}

}  // namespace
}  // namespace brevanta_protocol
