// The control connection: a long-lived `ProcessRunnerItems` stream on which
// the runner only listens for cancellations of its work items.
//
// The stream announces itself under the runner id "control-" + the runner's
// id with one opening request (status RUNNER_STREAM_START, description
// "Control connection") and then reads responses: a response whose only item
// has status RUNNER_ITEM_CANCELLED goes to `_trigger_abort` with the item's id;
// every other response is ignored. It reconnects after every end or failure
// of the stream until the runner's stop flag is set, pausing 1 s while there
// is no stub, 1 s after each pass and 5 s more after a failed pass; every
// pause ends early when the runner stops (`_wait_unless_stopped`). `stop` and
// `force_stop` end a live stream by cancelling it through the stream registry,
// where each call is registered before it is created (creating it waits while
// gRPC connects); a call registered after a stop is cancelled by the
// registration itself. A call that a stop cancelled ends the loop with its
// info line only, no warning.
//
// Each call carries "x-request-id" = "runner-control-" + 32 hexadecimal digits
// and the platform client's first authentication pair; log lines name the
// metadata keys only, never a credential. The call has no deadline and does
// not wait for the channel to become ready.
//
// Thread: the body runs on the "control-connection" thread that `start` owns
// and joins. It never lets an error escape: failures are logged and the loop
// goes on.
#pragma once

namespace brevanta_protocol {

class BaseRunner;

// The thread body; returns once the runner's stop flag is seen.
void _start_control_connection(BaseRunner& base_runner);

}  // namespace brevanta_protocol
