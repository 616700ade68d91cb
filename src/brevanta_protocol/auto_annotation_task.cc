/*
 * Reads the task id out of an auto-annotation work item id, and rejects ids that lack the "task-"
 * prefix or whose id part is empty.
 */
#include "brevanta_protocol/auto_annotation_task.h"

#include "brevanta/utils/log_secrets.h"
#include "brevanta_protocol/utils/constants.h"
#include "runtime/errors.h"

namespace brevanta_protocol {

std::string extract_task_id_from_runner_item_id(std::string_view item_id) {
  ensure_library_loaded();
  constexpr std::string_view kPrefix = "task-";
  if (!item_id.starts_with(kPrefix)) {
    throw runtime::InvalidArgumentError("item_id for auto annotation task must start with 'task-'.");
  }
  std::string_view rest = item_id.substr(kPrefix.size());
  // With no "-", find gives npos and substr keeps all of the rest: "task-42-b" and "task-42" both
  // give "42", while "task--b" and "task-" give an empty id.
  std::string_view task_id = rest.substr(0, rest.find('-'));
  if (task_id.empty()) {
    // The platform chose the id: the registered secrets are hidden in it.
    throw runtime::InvalidArgumentError("Invalid format for auto annotation task item id '" +
                                        brevanta::logging::mask_log_secrets(std::string(item_id)) +
                                        "'; missing task ID.");
  }
  return std::string(task_id);
}

}  // namespace brevanta_protocol
