/*
 * Checks that extract_task_id_from_runner_item_id returns the text between a leading "task-" and
 * the next dash, and throws runtime::InvalidArgumentError with an exact message for any other item
 * id.
 */
#include "brevanta_protocol/auto_annotation_task.h"

#include <gtest/gtest.h>

#include "runtime/errors.h"

namespace brevanta_protocol {
namespace {

TEST(ExtractTaskIdFromRunnerItemId, TakesTheTextUpToTheNextDash) {
  struct Row {
    const char* item_id;
    const char* task_id;
  };
  // For example, "task-abc-42" gives "abc" because the text after "task-" stops at the next dash;
  // a trailing dash, as in "task-abc-", still gives "abc".
  const Row rows[] = {
      {"task-abc", "abc"},
      {"task-abc-42", "abc"},
      {"task-ab-cd", "ab"},
      {"task-abc-", "abc"},
      {"task-a-b-c", "a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.item_id);
    EXPECT_EQ(extract_task_id_from_runner_item_id(row.item_id), row.task_id);
  }
}

TEST(ExtractTaskIdFromRunnerItemId, RejectsIdsWithoutATaskId) {
  struct Row {
    const char* item_id;
    std::string message;
  };
  const std::string wrong_prefix = "item_id for auto annotation task must start with 'task-'.";
  // The prefix test is case-sensitive and must match at the very start. "task-" and "task--x" pass
  // that test but leave an empty id, so their message quotes the whole item id.
  const Row rows[] = {
      {"Task-abc", wrong_prefix},
      {"", wrong_prefix},
      {"task", wrong_prefix},
      {"xtask-abc", wrong_prefix},
      {"task-", "Invalid format for auto annotation task item id 'task-'; missing task ID."},
      {"task--x", "Invalid format for auto annotation task item id 'task--x'; missing task ID."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.item_id);
    try {
      extract_task_id_from_runner_item_id(row.item_id);
      ADD_FAILURE() << "no error";
    } catch (const runtime::InvalidArgumentError& e) {
      EXPECT_EQ(e.what(), row.message);
    }
  }
}

}  // namespace
}  // namespace brevanta_protocol
