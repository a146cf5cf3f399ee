/*
 * Implements LocalStore on one Engine. Each call runs a single View or Update, maps the engine's
 * missing-bucket error to this store's own rules, and returns what it read. The factory opens the
 * Engine and hands it to the store, which owns it until Close. The session view formats expiry
 * times as text before storing them.
 */
#include "localstore/localstore.h"

#include "base/text.h"

#include <ctime>

#include <fmt/format.h>

#include "lib/log/logger.h"

namespace kx::localstore {

const Error ErrUnableToCreateDbTxn = Error::Sentinel("Unable to create DB transaction!");
const Error ErrNoDBBucket = Error::Sentinel("Unable to get DB Bucket!");

namespace {

class embeddedLocalStore final : public LocalStore {
 public:
  embeddedLocalStore(std::string path, std::unique_ptr<Engine> db)
      : path_(std::move(path)), db_(std::move(db)) {}

  Result<void> Close() override { return db_->Close(); }

  // A missing bucket becomes ErrNoDBBucket. An absent key leaves `out` empty, so the caller gets
  // "". Any other engine error passes through unchanged.
  Result<std::string> Get(const std::string& bucket, const std::string& key) override {
    std::string out;
    KX_TRY(db_->View([&](Tx& tx) -> Result<void> {
      auto v = tx.Get(bucket, key);
      if (!v) return v.error().Is(kErrBucketNotFound) ? ErrNoDBBucket : v.error();
      if (*v) out = std::move(**v);
      return Ok();
    }));
    return out;
  }

  // Unlike Get, a missing bucket is not an error here: the callback returns Ok and `set` stays
  // false.
  Result<bool> IsSet(const std::string& bucket, const std::string& key) override {
    bool set = false;
    KX_TRY(db_->View([&](Tx& tx) -> Result<void> {
      auto v = tx.Get(bucket, key);
      if (!v) return v.error().Is(kErrBucketNotFound) ? Ok() : Result<void>(v.error());
      set = v->has_value();
      return Ok();
    }));
    return set;
  }

  // Keys arrive from ForEach in ascending byte order, so keys "a", "B" and "" come back as "",
  // "B", "a". A missing bucket yields an empty list.
  Result<std::vector<std::string>> ListKeys(const std::string& bucket) override {
    std::vector<std::string> keys;
    KX_TRY(db_->View([&](Tx& tx) -> Result<void> {
      Result<void> s = tx.ForEach(bucket, [&](std::string_view k, std::string_view) {
        keys.emplace_back(k);
        return Ok();
      });
      if (!s && s.error().Is(kErrBucketNotFound)) return Ok();
      return s;
    }));
    return keys;
  }

  // Bucket creation and the put share one transaction, so a failed put does not leave a new empty
  // bucket behind.
  Result<void> Set(const std::string& bucket, const std::string& key, const std::string& value) override {
    return db_->Update([&](Tx& tx) -> Result<void> {
      KX_TRY(tx.CreateBucketIfNotExists(bucket));
      return tx.Put(bucket, key, value);
    });
  }

  // The bucket is created even though only a delete follows, so after Unset on a never-written
  // bucket, Get returns "" instead of ErrNoDBBucket.
  Result<void> Unset(const std::string& bucket, const std::string& key) override {
    return db_->Update([&](Tx& tx) -> Result<void> {
      KX_TRY(tx.CreateBucketIfNotExists(bucket));
      return tx.Delete(bucket, key);
    });
  }

 private:
  std::string path_;
  std::unique_ptr<Engine> db_;
};

}  // namespace

Result<std::shared_ptr<LocalStore>> NewEmbeddedLocalStore(const std::string& path) {
  return NewEmbeddedLocalStoreWithOpts(path, EngineOptions{});
}

// An open failure, such as kErrTimeout while another store holds the file, is logged with the path
// and returned unchanged.
Result<std::shared_ptr<LocalStore>> NewEmbeddedLocalStoreWithOpts(const std::string& path,
                                                                  EngineOptions opts) {
  auto db = Engine::Open(path, opts);
  if (!db) {
    log::WithFields({{"path", path}, {"error", db.error()}}).Error("Unable to open local store database file");
    return db.error();
  }
  return std::shared_ptr<LocalStore>(std::make_shared<embeddedLocalStore>(path, std::move(*db)));
}

std::string FormatRFC3339UTC(SystemTime t) { return FormatRFC3339(t); }

Result<void> SessionStore::SetUserExpireAt(const std::string& user, SystemTime at) const {
  return store->Set(bucket, user, FormatRFC3339UTC(at));
}

}  // namespace kx::localstore
