// The agent's local store: string values under a bucket and a key in one file
// (internal.db), shared by every task of a pass. Each operation is one
// transaction; safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "localstore/engine.h"

namespace kx::localstore {

// "Unable to create DB transaction!"
extern const Error ErrUnableToCreateDbTxn;
// "Unable to get DB Bucket!"
extern const Error ErrNoDBBucket;

class LocalStore {
 public:
  virtual ~LocalStore() = default;
  virtual Result<void> Close() = 0;
  // ErrNoDBBucket when the bucket was never written; "" for an absent key.
  virtual Result<std::string> Get(const std::string& bucket, const std::string& key) = 0;
  // False (no error) when the bucket does not exist.
  virtual Result<bool> IsSet(const std::string& bucket, const std::string& key) = 0;
  // Ascending byte order; empty when the bucket does not exist.
  virtual Result<std::vector<std::string>> ListKeys(const std::string& bucket) = 0;
  // Creates the bucket when missing.
  virtual Result<void> Set(const std::string& bucket, const std::string& key, const std::string& value) = 0;
  // Creates the bucket when missing; an absent key is no error.
  virtual Result<void> Unset(const std::string& bucket, const std::string& key) = 0;
};

// Opens (creating, mode 0600) the store file with a 1 s lock time-out; a file
// held by another store fails with kErrTimeout. Failures are logged with
// `path` and `error`.
Result<std::shared_ptr<LocalStore>> NewEmbeddedLocalStore(const std::string& path);
Result<std::shared_ptr<LocalStore>> NewEmbeddedLocalStoreWithOpts(const std::string& path,
                                                                  EngineOptions opts);

// Passwords by user name in one bucket.
struct PasswordStore {
  std::shared_ptr<LocalStore> store;
  std::string bucket;

  Result<std::string> GetPassword(const std::string& user) const { return store->Get(bucket, user); }
  Result<void> SetPassword(const std::string& user, const std::string& password) const {
    return store->Set(bucket, user, password);
  }
};

// RDP session expiries by user name, as RFC 3339 UTC with whole seconds.
struct SessionStore {
  std::shared_ptr<LocalStore> store;
  std::string bucket;

  Result<std::vector<std::string>> ListUsers() const { return store->ListKeys(bucket); }
  Result<void> SetUserExpireAt(const std::string& user, SystemTime at) const;
  Result<void> UnsetUser(const std::string& user) const { return store->Unset(bucket, user); }
};

// "2024-05-01T10:00:00Z": UTC, fractions dropped.
std::string FormatRFC3339UTC(SystemTime t);

}  // namespace kx::localstore
