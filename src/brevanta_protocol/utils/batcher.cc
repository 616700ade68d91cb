/*
 * Checks the batch size that every Batcher constructor passes through and throws
 * InvalidArgumentError when it is below 1.
 */
#include "brevanta_protocol/utils/batcher.h"

#include "runtime/errors.h"

namespace brevanta_protocol::batcher_internal {

int checked_batch_size(int batch_size) {
  if (batch_size < 1) throw runtime::InvalidArgumentError("batch_size must be greater than 0");
  return batch_size;
}

}  // namespace brevanta_protocol::batcher_internal
