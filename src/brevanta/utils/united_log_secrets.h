// A holder's own secrets united with those registered with the process logger
// (stand-in client library, see log_secrets.h).
//
// A text that both a holder's secrets (a task's URL credentials and key) and
// the process's registered ones (the runner's credential, other tasks') apply
// to is masked once, with their union. Masked with one set and then the
// other, a secret of the first set that stands inside a secret of the second
// (a query value "3600" inside a PAT "7f3a9c3600b2...") would be hidden on
// its own, and the second set would no longer find the rest of its secret:
// "7f3a9c***b2...". The union is made again only when the process publishes
// a new set (on each change of the registrations), not for each text.
//
// Thread-safety: every function may be called from any thread at once.
// `mu_` is a leaf, held only to read or replace the cached union; no lock is
// held while a union is built or a text is masked.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "brevanta/utils/logging.h"
#include "brevanta/utils/secret_set.h"

namespace brevanta::logging {

class UnitedLogSecrets {
 public:
  explicit UnitedLogSecrets(SecretSet own = {});

  UnitedLogSecrets(const UnitedLogSecrets&) = delete;
  UnitedLogSecrets& operator=(const UnitedLogSecrets&) = delete;

  // `text` with every form of every own and every registered secret hidden,
  // in one pass (see secret_set.h).
  std::string mask(std::string text) const;
  // As `mask`, and sets `options.masked_with_registered` to the registered
  // set the union was made with, so that the process logger does not mask
  // the line again (logging.h).
  std::string mask_for_log(std::string text, LogOptions& options) const;
  // The length of the longest own or registered secret now (0 without any).
  std::size_t longest() const;
  // The holder's own secrets.
  const SecretSet& own() const { return own_; }

 private:
  // The union with the set registered now, which `registered` receives;
  // null when neither has a secret.
  std::shared_ptr<const SecretSet> united(std::shared_ptr<const SecretSet>& registered) const;

  const SecretSet own_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const SecretSet> registered_;  // guarded by mu_; the set `united_` was made with
  mutable std::shared_ptr<const SecretSet> united_;      // guarded by mu_
};

// `text` masked in one pass with `own` united with every registered secret:
// for a text masked once with secrets of its own (a message's secret fields),
// where nothing is worth caching.
std::string mask_log_secrets_with(std::string text, const SecretSet& own);

}  // namespace brevanta::logging
