// Items a test hands to a runner's work streams, one per stream.
//
// `serve` is a work script of the fake platform: it waits for an item, sends
// it, and holds the call until the runner half-closes it. Auto-annotation
// items reach only the primary worker; with `primary_only` the feed hands
// items to the primary worker's streams alone (their request id ends in
// "-p") and holds every other stream open without an item.
//
// Thread-safe: `push` from the test, `serve` on the streams' script threads.
// The lock is a leaf.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "brevanta/api/service.pb.h"
#include "support/fake_platform.h"

namespace test_support {

class ItemFeed {
 public:
  explicit ItemFeed(bool primary_only = false) : primary_only_(primary_only) {}

  void push(brevanta::api::MultiRunnerItemResponse response) {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(response));
  }

  void serve(brevanta::testing::StreamHandle& stream) {
    using namespace std::chrono_literals;
    if (primary_only_ && !stream.metadata_value("x-request-id").value_or("").ends_with("-p")) {
      brevanta::testing::hold_until_client_done(stream);
      return;
    }
    while (!stream.client_half_closed() && !stream.cancelled()) {
      if (auto response = pop()) {
        stream.write(*response);
        stream.wait_for_client_done(60s);
        stream.finish();
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  std::optional<brevanta::api::MultiRunnerItemResponse> pop() {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return std::nullopt;
    brevanta::api::MultiRunnerItemResponse response = std::move(pending_.front());
    pending_.pop_front();
    return response;
  }

  const bool primary_only_;
  std::mutex mu_;
  std::deque<brevanta::api::MultiRunnerItemResponse> pending_;  // guarded by mu_
};

}  // namespace test_support
