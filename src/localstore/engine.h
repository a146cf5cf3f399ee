// Embedded transactional key-value engine on SQLite, shared by the local store
// and the event buffer.
//
// One file per Engine. Opening takes an exclusive lock on the file for the
// Engine's whole life: a second open of the same file — from this process or
// another — waits up to `lock_timeout` and then fails with kErrTimeout.
// Data lives in named buckets; keys and values are raw bytes, and keys are
// ordered byte by byte (memcmp), so "B" < "a" and 8-byte little-endian
// numbers sort by their low byte first. Each bucket has its own sequence
// counter (NextSequence starts at 1).
//
// Every View/Update is one transaction: a writer's changes are seen all or
// nothing, and a failing Update callback rolls its changes back. An Engine is
// safe from any thread; transactions are serialized per Engine. A Tx is only
// valid inside its callback. Values handed out are copies.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

struct sqlite3;

namespace kx {
class FileSystem;
}

namespace kx::localstore {

// The lock of the file was not granted within the time-out.
extern const Error kErrTimeout;  // "timeout"
// A bucket a read needs is missing (Tx::Get etc. return it).
extern const Error kErrBucketNotFound;  // "bucket not found"
// A write was tried in a View.
extern const Error kErrTxNotWritable;  // "tx not writable"

// Payload of errors saying the file is not a database or is damaged; the
// text stays the database's own.
struct DamagedFile {};
inline bool IsDamaged(const Error& e) { return e.As<DamagedFile>() != nullptr; }

struct EngineOptions {
  // How long Open waits for another holder of the file; zero waits forever.
  Duration lock_timeout = std::chrono::seconds(1);
  // Mode of a newly created file.
  mode_t mode = 0600;
  // Makes the file before SQLite opens it; null is the real file system.
  FileSystem* fs = nullptr;
};

class Tx {
 public:
  bool writable() const { return writable_; }

  Result<bool> BucketExists(std::string_view bucket);
  Result<void> CreateBucketIfNotExists(std::string_view bucket);
  // Removes the bucket, its keys and its sequence; missing is kErrBucketNotFound.
  Result<void> DeleteBucket(std::string_view bucket);

  // nullopt when the key is absent; kErrBucketNotFound when the bucket is.
  Result<std::optional<std::string>> Get(std::string_view bucket, std::string_view key);
  // The bucket must exist.
  Result<void> Put(std::string_view bucket, std::string_view key, std::string_view value);
  // Deleting an absent key is fine; the bucket must exist.
  Result<void> Delete(std::string_view bucket, std::string_view key);
  // Visits keys in ascending byte order until `fn` fails or `limit` (0: no
  // limit) entries were visited.
  Result<void> ForEach(std::string_view bucket,
                 const std::function<Result<void>(std::string_view key, std::string_view value)>& fn,
                 size_t limit = 0);
  Result<uint64_t> KeyCount(std::string_view bucket);
  // Increments and returns the bucket's sequence (first call: 1).
  Result<uint64_t> NextSequence(std::string_view bucket);
  Result<uint64_t> Sequence(std::string_view bucket);

 private:
  friend class Engine;
  Tx(sqlite3* db, bool writable) : db_(db), writable_(writable) {}
  Result<void> RequireWritable() const;
  Result<void> RequireBucket(std::string_view bucket);
  sqlite3* db_;
  bool writable_;
};

class Engine {
 public:
  static Result<std::unique_ptr<Engine>> Open(const std::string& path, EngineOptions opts = {});
  ~Engine();  // Close()
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Read-only transaction.
  Result<void> View(const std::function<Result<void>(Tx&)>& fn);
  // Read-write transaction; committed when `fn` succeeds, else rolled back.
  Result<void> Update(const std::function<Result<void>(Tx&)>& fn);
  // Releases the file and its lock. Later calls fail; a second Close is Ok.
  Result<void> Close();

  const std::string& path() const { return path_; }

 private:
  Engine(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}
  Result<void> Run(bool writable, const std::function<Result<void>(Tx&)>& fn);

  std::string path_;
  std::mutex mu_;  // one transaction at a time on the connection
  sqlite3* db_;    // guarded by mu_; null after Close
};

// 8-byte little-endian key of a number, and back (false when not 8 bytes).
std::string U64Key(uint64_t n);
bool ParseU64Key(std::string_view key, uint64_t* n);

}  // namespace kx::localstore
