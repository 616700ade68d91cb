// Stand-in for the platform client library's input client; see inputs.h.
#include "brevanta/client/inputs.h"

#include <fmt/format.h>

#include "brevanta/api/service.pb.h"
#include "runtime/errors.h"

namespace brevanta {
namespace {

// Only SUCCESS and ANNOTATION_SUCCESS count as stored; every other code counts as a failure.
bool stored(const brevanta::api::Status& status) {
  return status.code() == brevanta::api::SUCCESS || status.code() == brevanta::api::ANNOTATION_SUCCESS;
}

}  // namespace

// The token argument is passed empty, so the session token comes only from the environment
// fallback. Note that this constructor takes `pat` before the base URL, while BaseClient takes the
// base URL first.
Inputs::Inputs(std::string user_id, std::string app_id, std::string pat, std::string base_url)
    : BaseClient(std::move(user_id), std::move(app_id), std::move(base_url), std::move(pat), std::string()) {}

std::vector<brevanta::api::Annotation> Inputs::upload_annotations(
    const std::vector<brevanta::api::Annotation>& annotations, bool show_log) {
  // An empty batch returns before any request, deadline or log line.
  if (annotations.empty()) return {};

  brevanta::api::PostAnnotationsRequest request;
  *request.mutable_user_app_id() = user_app_id();
  request.mutable_annotations()->Reserve(static_cast<int>(annotations.size()));
  for (const auto& annotation : annotations) *request.add_annotations() = annotation;

  brevanta::api::MultiAnnotationResponse response;
  const auto context = call_context();
  // This is one blocking unary call, and the context carries the auth metadata and the
  // `kCallTimeout` deadline.
  const grpc::Status rpc_status = stub()->PostAnnotations(context.get(), request, &response);
  if (!rpc_status.ok()) {
    // The server's message goes through `redact` first, so a credential it echoes reaches the
    // exception only as "***".
    throw runtime::RuntimeError(fmt::format("PostAnnotations failed: gRPC status {}: {}",
                                            static_cast<int>(rpc_status.error_code()),
                                            auth_helper().redact(rpc_status.error_message())));
  }

  // An annotation counts as stored only when the platform says so: by its
  // own status, or by the success of the whole call when it gives none.
  const bool call_succeeded = response.status().code() == brevanta::api::SUCCESS;
  std::vector<brevanta::api::Annotation> failed;
  for (size_t i = 0; i < annotations.size(); ++i) {
    // Response entries are matched to inputs by index. For example, if 3 annotations are sent, the
    // response lists 2, and the overall code is not SUCCESS, then the third is reported as failed.
    const bool has_own_status = i < static_cast<size_t>(response.annotations_size()) &&
                                response.annotations(static_cast<int>(i)).has_status();
    const bool ok = has_own_status ? stored(response.annotations(static_cast<int>(i)).status()) : call_succeeded;
    if (!ok) failed.push_back(annotations[i]);
  }

  if (show_log) {
    // The description is redacted just like the error message.
    logger().debug("Uploaded %d annotations, %d failed (status %d: %s)", annotations.size() - failed.size(),
                   failed.size(), static_cast<int>(response.status().code()),
                   auth_helper().redact(response.status().description()));
  }
  // The returned copies keep the input order.
  return failed;
}

}  // namespace brevanta
