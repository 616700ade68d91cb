// `DemoPlatform`: a small local platform that hands work items to whatever
// runner connects, and checks what comes back.
//
// It serves the platform's `ProcessRunnerItems` stream on 127.0.0.1 (plain
// text, no credentials checked: loopback only). Each work stream gets one job:
//   predict   one UNARY_UNARY item, answered by one output request;
//   generate  one UNARY_STREAMING item, answered by three output requests;
//   stream    `items_per_stream` STREAMING_STREAMING items on one call, then
//             RUNNER_STREAM_END; one output request per item.
// Every input holds the text "<item id>-<i>" (padded to `input_bytes` when
// given), and an answer counts as correct when it is what an echo runner
// gives (the input texts; "-k" appended for the k-th generate output) with
// SUCCESS statuses. A work stream that arrives when no job is left is held
// open until the runner ends it; a control stream ("control-" runner id) is
// held open the same way. A job whose stream ended before any answer is put
// back for the next stream.
//
// With `check` off (for trying a model that is not an echo) the texts are not
// compared: an item counts as answered when its output requests name the
// call's item with a SUCCESS status and carry one output whose status is
// SUCCESS (a failure output, a stray request or none at all does not), and,
// for a generate or stream item, when the runner ended the call by closing
// its side (not by cancelling it). A generate item needs at least one such
// output request, all of them good; a streaming call's k-th good output
// request answers its k-th item.
//
// With `endless`, jobs never run out: once the planned ones are handed out,
// predict items follow without end (plan none for predict items only): for
// benchmarks. With `show_answers` the first answers of each kind (predict,
// generate, stream) are kept as text lines (`shown_answers()`), so that a
// model author sees what the runner sent.
// `on_judged`, when set, is told of every judged job (outside the platform's
// lock, on a server thread), so a benchmark can count answered items live.
//
// Thread-safety: every method may be called from any thread; the service's
// handlers run on gRPC's server threads.
#pragma once

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brevanta/api/service.grpc.pb.h"

namespace examples {

class DemoPlatform final : public brevanta::api::Platform::Service {
 public:
  struct Plan {
    int predict = 0;
    int generate = 0;
    int stream = 0;
    int items_per_stream = 3;
    int inputs_per_item = 2;
    // Pads each input text to this many bytes (0: no padding).
    std::size_t input_bytes = 0;
    bool endless = false;
    // Whether answers are checked against what an echo runner gives; when
    // false, only the item id, the SUCCESS statuses, the output count and
    // how the call ended are.
    bool check = true;
    // How many answers (output requests) of each kind to keep as text lines.
    std::size_t show_answers = 0;
    // Called with the items answered and failed of each judged job.
    std::function<void(std::int64_t answered, std::int64_t failed)> on_judged;
  };

  struct Summary {
    std::int64_t sent = 0;      // items handed out (a put-back item counts once)
    std::int64_t answered = 0;  // items answered correctly
    std::int64_t failed = 0;    // items answered wrongly or with a failure
    std::chrono::duration<double> elapsed{};  // first item sent to last answer
  };

  explicit DemoPlatform(Plan plan) : plan_(plan) {
    for (int i = 0; i < plan.predict; ++i) jobs_.push_back(make_job(Kind::kPredict));
    for (int i = 0; i < plan.generate; ++i) jobs_.push_back(make_job(Kind::kGenerate));
    for (int i = 0; i < plan.stream; ++i) jobs_.push_back(make_job(Kind::kStream));
    total_items_ = plan.predict + plan.generate + static_cast<std::int64_t>(plan.stream) * plan.items_per_stream;
  }
  ~DemoPlatform() override { shutdown(); }

  // Starts serving on 127.0.0.1:`port` (0: a free port); returns the port.
  int start(int port = 0) {
    grpc::ServerBuilder builder;
    int bound = 0;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &bound);
    builder.SetMaxReceiveMessageSize(1024 * 1024 * 1024);
    builder.SetMaxSendMessageSize(1024 * 1024 * 1024);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    if (!server_ || bound == 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    return bound;
  }

  // Ends every call (held ones included) and stops serving.
  void shutdown() {
    {
      std::lock_guard lock(mu_);
      if (shut_down_) return;
      shut_down_ = true;
    }
    cv_.notify_all();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }

  // Waits until a runner has opened a work stream and every item of the plan
  // is answered or failed; returns whether that happened. Returns early
  // (false) once `shutdown` was called. A runner that has opened a work
  // stream is past its construction, so a SIGTERM then stops it cleanly,
  // also when the plan is empty.
  bool wait_all_done(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    const auto done = [&] { return runner_seen_ && summary_.answered + summary_.failed >= total_items_; };
    cv_.wait_for(lock, timeout, [&] { return shut_down_ || done(); });
    return done();
  }

  // The first `show_answers` answers of each kind, one line each, in arrival
  // order:
  // "<item id>: <status> <output data> | <output data> ...".
  std::vector<std::string> shown_answers() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

  // The output requests read so far, judged or not.
  std::int64_t answers_received() const { return answers_received_.load(std::memory_order_relaxed); }

  Summary summary() const {
    std::lock_guard lock(mu_);
    Summary s = summary_;
    if (first_sent_ && last_answer_) s.elapsed = *last_answer_ - *first_sent_;
    return s;
  }

  grpc::Status ProcessRunnerItems(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<brevanta::api::MultiRunnerItemResponse, brevanta::api::PostRunnerItemOutputsRequest>*
          stream) override {
    brevanta::api::PostRunnerItemOutputsRequest request;
    if (!stream->Read(&request)) return grpc::Status::OK;
    std::optional<Job> job;
    if (request.runner_id().rfind("control-", 0) != 0) {
      note_runner();
      job = take_job();
    }
    if (!job) {
      // Nothing to hand out: hold the call until the runner ends it.
      while (stream->Read(&request)) {
      }
      return grpc::Status::OK;
    }
    for (const auto& item : job->items) {
      brevanta::api::MultiRunnerItemResponse response;
      response.mutable_status()->set_code(brevanta::api::SUCCESS);
      *response.add_runner_items() = item;
      stream->Write(response);
    }
    if (job->kind == Kind::kStream) {
      brevanta::api::MultiRunnerItemResponse end;
      end.mutable_status()->set_code(brevanta::api::RUNNER_STREAM_END);
      stream->Write(end);
    }
    std::vector<brevanta::api::PostRunnerItemOutputsRequest> answers;
    while (stream->Read(&request)) {
      answers.push_back(std::move(request));
      answers_received_.fetch_add(1, std::memory_order_relaxed);
    }
    // The reads end when the runner closed its side or the call was cancelled.
    judge(*job, answers, /*closed_by_runner=*/!context->IsCancelled());
    return grpc::Status::OK;
  }

 private:
  enum class Kind { kPredict, kGenerate, kStream };
  struct Job {
    Kind kind;
    std::vector<brevanta::api::RunnerItem> items;
  };

  brevanta::api::RunnerItem make_item(Kind kind, const std::string& id) const {
    brevanta::api::RunnerItem item;
    item.set_id(id);
    item.mutable_processing_info()->set_runner_method_type(kind == Kind::kPredict    ? brevanta::api::UNARY_UNARY
                                                            : kind == Kind::kGenerate ? brevanta::api::UNARY_STREAMING
                                                                                      : brevanta::api::STREAMING_STREAMING);
    auto* req = item.mutable_post_model_outputs_request();
    for (int i = 0; i < plan_.inputs_per_item; ++i) {
      std::string text = id + "-" + std::to_string(i);
      if (text.size() < plan_.input_bytes) text.resize(plan_.input_bytes, '.');
      auto* input = req->add_inputs();
      input->set_id("input-" + std::to_string(i));
      input->mutable_data()->mutable_text()->set_raw(std::move(text));
    }
    return item;
  }

  Job make_job(Kind kind) {
    const std::string prefix = kind == Kind::kPredict ? "predict-" : kind == Kind::kGenerate ? "generate-" : "stream-";
    Job job{kind, {}};
    const int n = kind == Kind::kStream ? plan_.items_per_stream : 1;
    const std::string base = prefix + std::to_string(next_id_++);
    for (int i = 0; i < n; ++i) job.items.push_back(make_item(kind, n == 1 ? base : base + "." + std::to_string(i)));
    return job;
  }

  void note_runner() {
    std::lock_guard lock(mu_);
    if (runner_seen_) return;
    runner_seen_ = true;
    cv_.notify_all();
  }

  std::optional<Job> take_job() {
    std::lock_guard lock(mu_);
    if (shut_down_) return std::nullopt;
    if (plan_.endless && jobs_.empty()) jobs_.push_back(make_job(Kind::kPredict));
    if (jobs_.empty()) return std::nullopt;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    if (!first_sent_) first_sent_ = std::chrono::steady_clock::now();
    return job;
  }

  // The texts an echo runner answers `item` with, `suffix` appended.
  static bool echoes(const brevanta::api::RunnerItem& item, const brevanta::api::RunnerItemOutput& output,
                     const std::string& suffix) {
    const auto& response = output.multi_output_response();
    const auto& inputs = item.post_model_outputs_request().inputs();
    if (response.status().code() != brevanta::api::SUCCESS || response.outputs_size() != inputs.size()) return false;
    for (int i = 0; i < inputs.size(); ++i) {
      if (response.outputs(i).data().text().raw() != inputs[i].data().text().raw() + suffix) return false;
    }
    return true;
  }

  // How many items of `job` the answers get right; `closed_by_runner`: the
  // call ended by the runner's half-close.
  std::int64_t correct_items(const Job& job, const std::vector<brevanta::api::PostRunnerItemOutputsRequest>& answers,
                             bool closed_by_runner) const {
    const auto& first = job.items.front();
    auto ok_request = [&](const brevanta::api::PostRunnerItemOutputsRequest& r) {
      return r.runner_item_id() == first.id() && r.status().code() == brevanta::api::SUCCESS &&
             r.runner_item_outputs_size() == 1;
    };
    if (!plan_.check) {
      auto good = [&](const brevanta::api::PostRunnerItemOutputsRequest& r) {
        return ok_request(r) &&
               r.runner_item_outputs(0).multi_output_response().status().code() == brevanta::api::SUCCESS;
      };
      switch (job.kind) {
        case Kind::kPredict:
          return answers.size() == 1 && good(answers[0]) ? 1 : 0;
        case Kind::kGenerate:
          return closed_by_runner && !answers.empty() && std::all_of(answers.begin(), answers.end(), good) ? 1 : 0;
        case Kind::kStream: {
          if (!closed_by_runner) return 0;
          std::int64_t answered = 0;
          for (std::size_t i = 0; i < job.items.size() && i < answers.size() && good(answers[i]); ++i) ++answered;
          return answered;
        }
      }
      return 0;
    }
    switch (job.kind) {
      case Kind::kPredict:
        return answers.size() == 1 && ok_request(answers[0]) && echoes(first, answers[0].runner_item_outputs(0), "");
      case Kind::kGenerate:
        if (answers.size() != 3) return 0;
        for (std::size_t k = 0; k < 3; ++k) {
          if (!ok_request(answers[k]) || !echoes(first, answers[k].runner_item_outputs(0), "-" + std::to_string(k))) {
            return 0;
          }
        }
        return 1;
      case Kind::kStream: {
        std::int64_t good = 0;
        for (std::size_t i = 0; i < job.items.size() && i < answers.size(); ++i) {
          if (ok_request(answers[i]) && echoes(job.items[i], answers[i].runner_item_outputs(0), "")) ++good;
        }
        return good;
      }
    }
    return 0;
  }

  // One answer as a line of text; each output's data in protobuf text form,
  // cut at 200 bytes.
  static std::string describe(const brevanta::api::PostRunnerItemOutputsRequest& answer) {
    std::string line = answer.runner_item_id() + ":";
    if (answer.status().code() != brevanta::api::SUCCESS) {
      line += " request status " + brevanta::api::StatusCode_Name(answer.status().code());
    }
    for (const auto& item_output : answer.runner_item_outputs()) {
      const auto& response = item_output.multi_output_response();
      line += " " + brevanta::api::StatusCode_Name(response.status().code());
      if (!response.status().description().empty()) line += " \"" + response.status().description() + "\"";
      const char* separator = " ";
      for (const auto& output : response.outputs()) {
        std::string data = output.data().ShortDebugString();
        if (data.size() > 200) data = data.substr(0, 200) + "...";
        line += separator + (data.empty() ? std::string("(no data)") : data);
        separator = " | ";
      }
    }
    return line;
  }

  void judge(const Job& job, const std::vector<brevanta::api::PostRunnerItemOutputsRequest>& answers,
             bool closed_by_runner) {
    const std::int64_t good = correct_items(job, answers, closed_by_runner);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < answers.size() && i < plan_.show_answers; ++i) lines.push_back(describe(answers[i]));
    const std::int64_t items = static_cast<std::int64_t>(job.items.size());
    {
      std::lock_guard lock(mu_);
      if (answers.empty() && !shut_down_) {
        jobs_.push_front(job);  // never answered: hand it out again
        return;
      }
      std::size_t& shown_of_kind = shown_per_kind_[static_cast<std::size_t>(job.kind)];
      for (auto& line : lines) {
        if (shown_of_kind == plan_.show_answers) break;
        shown_.push_back(std::move(line));
        ++shown_of_kind;
      }
      summary_.sent += items;
      summary_.answered += good;
      summary_.failed += items - good;
      last_answer_ = std::chrono::steady_clock::now();
      cv_.notify_all();
    }
    if (plan_.on_judged) plan_.on_judged(good, items - good);
  }

  const Plan plan_;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;       // guarded by mu_
  std::int64_t next_id_ = 0;   // guarded by mu_ (after construction)
  std::int64_t total_items_ = 0;
  Summary summary_;            // guarded by mu_
  std::vector<std::string> shown_;  // guarded by mu_
  std::array<std::size_t, 3> shown_per_kind_{};  // guarded by mu_; lines in shown_, by Kind
  bool runner_seen_ = false;   // guarded by mu_; a work stream has arrived
  std::optional<std::chrono::steady_clock::time_point> first_sent_;   // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> last_answer_;  // guarded by mu_
  bool shut_down_ = false;     // guarded by mu_
  std::atomic<std::int64_t> answers_received_{0};
};

}  // namespace examples
