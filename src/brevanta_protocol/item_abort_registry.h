// Item-abort registry (placeholder until the registry lands).
#pragma once

#include <functional>
#include <string>

namespace brevanta_protocol {

class BaseRunner;

void register_item_abort_callback(std::function<void(const std::string& item_id)> callback);
void shutdown_abort_executor();
void _trigger_abort(BaseRunner& base_runner, const std::string& item_id);

}  // namespace brevanta_protocol
