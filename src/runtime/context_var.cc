/*
 * Keeps each thread's ContextVar values in a thread-local map keyed by variable id, so no thread
 * sees another's values.
 */
#include "runtime/context_var.h"

#include <unordered_map>

namespace runtime::detail {
namespace {

std::unordered_map<std::uint64_t, std::any>& slots() {
  thread_local std::unordered_map<std::uint64_t, std::any> map;
  return map;
}

}  // namespace

std::any* find_context_slot(std::uint64_t id) {
  auto& map = slots();
  auto it = map.find(id);
  return it == map.end() ? nullptr : &it->second;
}

std::any& context_slot(std::uint64_t id) { return slots()[id]; }

void erase_context_slot(std::uint64_t id) { slots().erase(id); }

std::uint64_t next_context_var_id() {
  // Ids start at 1; relaxed ordering is enough because only uniqueness matters.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace runtime::detail
