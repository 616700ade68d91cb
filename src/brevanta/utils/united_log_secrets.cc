// A holder's own secrets united with the registered ones; see united_log_secrets.h.
#include "brevanta/utils/united_log_secrets.h"

#include <algorithm>
#include <utility>

#include "brevanta/utils/log_secrets.h"

namespace brevanta::logging {

UnitedLogSecrets::UnitedLogSecrets(SecretSet own) : own_(std::move(own)) {}

std::shared_ptr<const SecretSet> UnitedLogSecrets::united(std::shared_ptr<const SecretSet>& registered_now) const {
  registered_now = log_secret_set();
  std::shared_ptr<const SecretSet> registered = registered_now;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Holding the set it was made with, the cache cannot mistake a new set
    // for it (a new one cannot take a freed one's address).
    if (united_ && registered_ == registered) return united_;
  }
  std::shared_ptr<const SecretSet> united;
  if (!registered) {
    if (!own_.empty()) united = std::make_shared<const SecretSet>(own_);
  } else if (own_.empty()) {
    united = registered;
  } else {
    united = std::make_shared<const SecretSet>(SecretSet::united(own_, *registered));
  }
  // The replaced sets go after the lock is released.
  std::shared_ptr<const SecretSet> old_registered = std::move(registered);
  std::shared_ptr<const SecretSet> old_united = united;
  {
    std::lock_guard<std::mutex> lock(mu_);
    registered_.swap(old_registered);
    united_.swap(old_united);
  }
  return united;
}

std::string UnitedLogSecrets::mask(std::string text) const {
  std::shared_ptr<const SecretSet> registered;
  const std::shared_ptr<const SecretSet> set = united(registered);
  return set ? set->mask(std::move(text)) : text;
}

std::string UnitedLogSecrets::mask_for_log(std::string text, LogOptions& options) const {
  const std::shared_ptr<const SecretSet> set = united(options.masked_with_registered);
  return set ? set->mask(std::move(text)) : text;
}

std::size_t UnitedLogSecrets::longest() const { return std::max(own_.longest(), longest_log_secret()); }

std::string mask_log_secrets_with(std::string text, const SecretSet& own) {
  const std::shared_ptr<const SecretSet> registered = log_secret_set();
  if (!registered) return own.mask(std::move(text));
  if (own.empty()) return registered->mask(std::move(text));
  return SecretSet::united(own, *registered).mask(std::move(text));
}

}  // namespace brevanta::logging
