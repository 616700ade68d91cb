// `ItemAborts`: how a model's work on an item ends early once the item is
// aborted.
//
// The library calls the program's abort callback (`register_item_abort_callback`)
// with an item's id when the platform cancels the item, and also when the
// runner stops (SIGTERM, `stop()`) while the item's call is still open; the
// callback hands the id to `abort`. An entry point holds a `Watch` on its
// item while it works and asks it between outputs whether to go on. Without
// that, the work loop takes and discards the model's remaining outputs, so a
// long generate runs on to its end and holds the runner's stop up until then.
//
// Only watched items are recorded: an abort of an item that no entry point
// works on is dropped, so the record never outgrows the items in progress.
// The chunks of a split item share their item's id; each holds a watch.
//
// Thread-safety: every method may be called from any thread. A `Watch` is
// used by one thread at a time and must not outlive its `ItemAborts`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace examples {

class ItemAborts {
 public:
  // Marks the item as in progress for as long as it lives.
  class Watch {
   public:
    Watch(ItemAborts& aborts, std::string item_id) : aborts_(aborts), item_id_(std::move(item_id)) {
      std::lock_guard lock(aborts_.mu_);
      ++aborts_.items_[item_id_].watches;
    }
    ~Watch() {
      std::lock_guard lock(aborts_.mu_);
      auto it = aborts_.items_.find(item_id_);
      if (--it->second.watches == 0) aborts_.items_.erase(it);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Waits up to `pause` (a model's compute time) and returns whether the
    // item was aborted; an abort ends the wait at once. A zero pause only
    // asks.
    bool aborted_within(std::chrono::milliseconds pause) const {
      std::unique_lock lock(aborts_.mu_);
      const auto aborted = [&] { return aborts_.items_.at(item_id_).aborted; };
      return pause.count() > 0 ? aborts_.changed_.wait_for(lock, pause, aborted) : aborted();
    }

   private:
    ItemAborts& aborts_;
    const std::string item_id_;
  };

  ItemAborts() = default;
  ItemAborts(const ItemAborts&) = delete;
  ItemAborts& operator=(const ItemAborts&) = delete;

  // Records the abort of `item_id` when an entry point watches it.
  void abort(const std::string& item_id) {
    {
      std::lock_guard lock(mu_);
      auto it = items_.find(item_id);
      if (it == items_.end()) return;
      it->second.aborted = true;
    }
    changed_.notify_all();
  }

 private:
  struct Item {
    int watches = 0;
    bool aborted = false;
  };

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Item> items_;  // guarded by mu_; the watched items
};

}  // namespace examples
