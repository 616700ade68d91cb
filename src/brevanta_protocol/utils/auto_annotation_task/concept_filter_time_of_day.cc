// The time-of-day side of the concept filter: the active set and the next
// activation.
#include "brevanta_protocol/utils/auto_annotation_task/concept_filter.h"
#include "brevanta_protocol/utils/auto_annotation_task/time_of_day.h"

namespace brevanta_protocol {

namespace {

// The protobuf accessors return default messages for unset fields, so this gives a range reference
// even for a task concept without a window.
const brevanta::api::TimeOfDayRange& range_of(const ConceptFilterConfig& config) {
  return config.task_concept.auto_annotation_config().time_of_day_range();
}

}  // namespace

void ConceptFilter::refresh_active_configs() {
  // One clock reading for the whole pass, so every config is judged at the same time of day.
  const brevanta::api::TimeOfDay now_tod = _now_tod(clock_);
  // The set is built outside the lock. Inserting in the order of `_all_configs` keeps the active
  // set in that order.
  auto active = std::make_shared<ConceptFilterConfigMap>();
  for (const auto& [id, config] : _all_configs) {
    if (_is_time_of_day_range_active_at(&range_of(*config), now_tod)) active->insert_or_assign(id, config);
  }
  std::shared_ptr<const ConceptFilterConfigMap> published = std::move(active);
  {
    std::lock_guard lock(_active_configs_lock);
    // Readers see either the whole old set or the whole new one.
    _active_configs.swap(published);
  }
  // The previous set is released here, outside the lock.
}

std::shared_ptr<const ConceptFilterConfigMap> ConceptFilter::active_configs() const {
  std::lock_guard lock(_active_configs_lock);
  return _active_configs;
}

bool ConceptFilter::is_active() const {
  std::lock_guard lock(_active_configs_lock);
  // The constructor's refresh means the pointer is set before any call.
  return !_active_configs->empty();
}

std::pair<std::optional<runtime::Duration>, std::optional<brevanta::api::TimeOfDay>>
ConceptFilter::_next_activation() const {
  // One reading serves both results, so the wait and the start time agree.
  const brevanta::api::TimeOfDay now_tod = _now_tod(clock_);
  std::optional<runtime::Duration> min_wait;
  std::optional<brevanta::api::TimeOfDay> next_tod;
  for (const auto& [id, config] : _all_configs) {
    const runtime::Duration wait = _time_until_time_of_day_range_active(&range_of(*config), now_tod);
    // The strict comparison keeps the first config among equal waits. Example: two active configs
    // both give zero, so the first one's start is reported.
    if (!min_wait || wait < *min_wait) {
      min_wait = wait;
      next_tod = _time_of_day_in_one_day(range_of(*config).start());
    }
  }
  return {min_wait, next_tod};
}

// Each call reads the clock again; `_next_activation` gives a matching pair.
std::optional<runtime::Duration> ConceptFilter::time_until_active() const { return _next_activation().first; }

std::optional<brevanta::api::TimeOfDay> ConceptFilter::next_active_time_of_day() const {
  return _next_activation().second;
}

}  // namespace brevanta_protocol
