// Stand-in for the platform client library's `BaseClient` and its auth helper.
//
// The platform ships its own client library; this is our minimal stand-in with
// the shape the runner library relies on:
//   - `auth_helper().metadata()`: (key, value) pairs; the first authenticates
//     every streaming call.
//   - `auth_helper().get_stub_and_channel()`: a fresh service stub over a new,
//     lazily connecting channel. Never blocks on the network.
//   - `user_app_id()`: the app scope copied into requests.
//   - `base()`: the API base URL.
//
// Credentials (`pat`, `token`) come from the arguments or, when those are
// empty, from the settings BREVANTA_PAT and BREVANTA_SESSION_TOKEN. They never
// appear in a log line, an error message or the text form of anything here.
// While an auth helper (or a copy of it) lives, its credentials are
// registered with the process logger, which masks them in every line, also
// where a platform echoes them.
//
// Transport: TLS by default; plaintext only when the base URL begins with
// "http://". The receive limit is raised far above the largest runner response.
//
// Thread-safety: immutable after construction; every method may be called
// from any thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brevanta/api/resources.pb.h"
#include "brevanta/api/service.grpc.pb.h"
#include "brevanta/utils/log_secrets.h"
#include "brevanta/utils/united_log_secrets.h"

namespace brevanta {

using MetadataPairs = std::vector<std::pair<std::string, std::string>>;
using ServiceStub = brevanta::api::Platform::StubInterface;

// The API base URL used when neither the argument nor BREVANTA_API_BASE gives one.
inline constexpr const char* kDefaultApiBase = "https://api.brevanta.invalid";

// The largest message the client accepts: well above the largest runner
// response (128 MiB), so that a full-size item is never refused.
inline constexpr int kMaxReceiveMessageSize = 1024 * 1024 * 1024;

// The deadline the client puts on its own unary calls (`call_context()`).
inline constexpr std::chrono::seconds kCallTimeout{120};

class AuthHelper {
 public:
  // Empty `base`, `pat` and `token` fall back to the environment settings.
  // Throws runtime::InvalidArgumentError when the base URL cannot be used or
  // when no usable credential is found. The message never holds a credential.
  AuthHelper(std::string base, std::string pat, std::string token);

  // Authentication pairs; the first is ("authorization", "Key ...") for a
  // personal access token, or ("x-brevanta-session-token", ...) for a token.
  const MetadataPairs& metadata() const { return metadata_; }

  // Builds a new channel (lazy: never connects here) with its own connection
  // (no subchannel shared with earlier channels, so a refresh really
  // reconnects) and a stub over it. Throws runtime::Error when the channel
  // cannot be built.
  std::pair<std::shared_ptr<ServiceStub>, std::shared_ptr<grpc::Channel>> get_stub_and_channel() const;

  // host:port the channel targets, derived from the base URL.
  const std::string& target() const { return target_; }
  bool plaintext() const { return plaintext_; }

  // `text` with every occurrence of a credential of this helper replaced by
  // "***" (occurrences that overlap or touch become one "***"), in every form
  // `SecretSet` knows; used on texts that come from outside (server error
  // messages) before they reach an error or a log line. Masked in one pass
  // with every secret registered with the process logger too (a running
  // task's key that holds the credential, or that the credential holds,
  // would otherwise be cut in two by a pass with the credential alone and
  // no longer be found by the logger's). A credential shorter than
  // `logging::kMinLogSecretLength` bytes is left as it is, as the process
  // logger leaves it: one rule on every path.
  std::string redact(std::string text) const;

 private:
  std::string target_;
  bool plaintext_ = false;
  MetadataPairs metadata_;
  // The credentials united with the registered secrets, shared by the copies
  // of this helper (the union is cached until the registrations change).
  std::shared_ptr<const logging::UnitedLogSecrets> secrets_;
  // The registration of `secrets_`, shared by the copies of this helper.
  std::shared_ptr<const logging::LogSecrets> log_secrets_;
};

class BaseClient {
 public:
  // Empty `pat`/`token`/`base` fall back to the environment settings
  // (BREVANTA_PAT, BREVANTA_SESSION_TOKEN, BREVANTA_API_BASE). Throws as
  // AuthHelper does.
  BaseClient(std::string user_id, std::string app_id, std::string base, std::string pat, std::string token);
  virtual ~BaseClient() = default;

  BaseClient(const BaseClient&) = delete;
  BaseClient& operator=(const BaseClient&) = delete;

  const AuthHelper& auth_helper() const { return *auth_helper_; }
  const brevanta::api::UserAppIDSet& user_app_id() const { return user_app_id_; }
  const std::string& base() const { return base_; }

  // An authenticated stub built at construction (the client's `STUB`); unary
  // calls made through `call_context()` carry the auth metadata and a deadline.
  const std::shared_ptr<ServiceStub>& stub() const { return stub_; }
  // A client context with the auth metadata and this client's own deadline
  // (`kCallTimeout` from now).
  std::unique_ptr<grpc::ClientContext> call_context() const;

 private:
  std::string base_;
  brevanta::api::UserAppIDSet user_app_id_;
  std::unique_ptr<AuthHelper> auth_helper_;
  std::shared_ptr<ServiceStub> stub_;
};

}  // namespace brevanta
