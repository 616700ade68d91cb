// Stand-in for the platform client library's `BaseClient`; see base.h.
#include "brevanta/client/base.h"

#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

#include "brevanta/utils/redact.h"
#include "runtime/errors.h"
#include "runtime/settings.h"

namespace brevanta {

static_assert(kMaxReceiveMessageSize > 2 * 128 * 1024 * 1024,
              "the client must accept responses well above the largest runner response");

namespace {

constexpr const char* kPatEnv = "BREVANTA_PAT";
constexpr const char* kTokenEnv = "BREVANTA_SESSION_TOKEN";
constexpr const char* kBaseEnv = "BREVANTA_API_BASE";

constexpr const char* kPatMetadataKey = "authorization";
constexpr const char* kTokenMetadataKey = "x-brevanta-session-token";

std::string from_env_if_empty(std::string value, const char* name) {
  if (!value.empty()) return value;
  return runtime::get_env(name).value_or(std::string());
}

std::string resolve_base(std::string base) {
  base = from_env_if_empty(std::move(base), kBaseEnv);
  return base.empty() ? std::string(kDefaultApiBase) : base;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A credential must be a legal header value: printable ASCII without
// surrounding blanks. The value itself is never put into the message.
void check_credential(const std::string& value, const char* what) {
  const bool printable =
      std::all_of(value.begin(), value.end(), [](unsigned char c) { return c >= 0x21 && c <= 0x7e; });
  if (!printable) {
    throw runtime::InvalidArgumentError(std::string(what) +
                                        " holds characters that cannot be sent as call metadata");
  }
}

// A scheme name: a letter, then letters, digits, "+", "-" or ".".
bool is_scheme_name(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

struct ParsedBase {
  std::string target;
  bool plaintext = false;
};

// Splits "scheme://host[:port][/path]" (or a bare "host[:port]", which means
// TLS) into the channel target and the transport. Error messages name the
// scheme or the problem, never the URL, which might carry user information.
ParsedBase parse_base(const std::string& base) {
  ParsedBase parsed;
  std::string_view rest = base;
  std::string default_port = "443";
  const auto scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos) {
    const std::string scheme = lower(rest.substr(0, scheme_end));
    // What precedes the first "://" is quoted only when it is a scheme name;
    // otherwise it may be part of a query that carries a credential.
    if (!is_scheme_name(scheme)) throw runtime::InvalidArgumentError("API base URL is malformed");
    if (scheme == "http") {
      parsed.plaintext = true;
      default_port = "80";
    } else if (scheme != "https") {
      throw runtime::InvalidArgumentError("Unsupported scheme in API base URL: \"" + scheme +
                                          "\" (use https:// or http://)");
    }
    rest.remove_prefix(scheme_end + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) {
    throw runtime::InvalidArgumentError("API base URL must not carry user information");
  }
  if (rest.empty()) throw runtime::InvalidArgumentError("API base URL has no host");
  // A port follows the last ':' unless that ':' is inside an IPv6 literal.
  const auto colon = rest.rfind(':');
  const auto bracket = rest.rfind(']');
  const bool has_port = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  if (has_port) {
    const std::string_view port = rest.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
      throw runtime::InvalidArgumentError("API base URL has an invalid port");
    }
    if (colon == 0) throw runtime::InvalidArgumentError("API base URL has no host");
    parsed.target = std::string(rest);
  } else {
    parsed.target = std::string(rest) + ":" + default_port;
  }
  return parsed;
}

}  // namespace

AuthHelper::AuthHelper(std::string base, std::string pat, std::string token) {
  const ParsedBase parsed = parse_base(resolve_base(std::move(base)));
  target_ = parsed.target;
  plaintext_ = parsed.plaintext;

  pat = from_env_if_empty(std::move(pat), kPatEnv);
  token = from_env_if_empty(std::move(token), kTokenEnv);
  if (pat.empty() && token.empty()) {
    throw runtime::InvalidArgumentError(std::string("No credentials: pass a pat or a token, or set ") + kPatEnv +
                                        " or " + kTokenEnv);
  }
  std::vector<std::string> secrets;
  if (!pat.empty()) {
    check_credential(pat, "pat");
    metadata_.emplace_back(kPatMetadataKey, "Key " + pat);
    secrets.push_back(std::move(pat));
  }
  if (!token.empty()) {
    check_credential(token, "token");
    metadata_.emplace_back(kTokenMetadataKey, token);
    secrets.push_back(std::move(token));
  }
  log_secrets_ = std::make_shared<const logging::LogSecrets>(secrets);
  secrets_ = std::make_shared<const logging::UnitedLogSecrets>(SecretSet(log_secrets_->secrets()));
}

std::pair<std::shared_ptr<ServiceStub>, std::shared_ptr<grpc::Channel>> AuthHelper::get_stub_and_channel() const {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageSize);
  args.SetMaxSendMessageSize(-1);
  // Each channel gets its own connection: a refresh after connection errors
  // must not land on the broken subchannel that the old channel shared.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::ChannelCredentials> credentials =
      plaintext_ ? grpc::InsecureChannelCredentials() : grpc::SslCredentials(grpc::SslCredentialsOptions());
  if (!credentials) throw runtime::RuntimeError("Could not create channel credentials for the platform API");
  // Channels connect lazily: creating one never touches the network.
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(target_, credentials, args);
  if (!channel) throw runtime::RuntimeError("Could not create a channel to the platform API at " + target_);
  std::shared_ptr<ServiceStub> stub = brevanta::api::Platform::NewStub(channel);
  return {std::move(stub), std::move(channel)};
}

std::string AuthHelper::redact(std::string text) const {
  return secrets_->mask(std::move(text));
}

BaseClient::BaseClient(std::string user_id, std::string app_id, std::string base, std::string pat,
                       std::string token)
    : base_(resolve_base(std::move(base))) {
  user_app_id_.set_user_id(std::move(user_id));
  user_app_id_.set_app_id(std::move(app_id));
  auth_helper_ = std::make_unique<AuthHelper>(base_, std::move(pat), std::move(token));
  stub_ = auth_helper_->get_stub_and_channel().first;
}

std::unique_ptr<grpc::ClientContext> BaseClient::call_context() const {
  auto context = std::make_unique<grpc::ClientContext>();
  for (const auto& [key, value] : auth_helper_->metadata()) context->AddMetadata(key, value);
  context->set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  return context;
}

}  // namespace brevanta
