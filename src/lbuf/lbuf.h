// The event buffer: a durable first-in, first-out store of event records.
// Records go to the current numbered data file (P.1, P.2, ...) listed in the
// index file P; the consumer drains the file with the smallest number; a
// periodic cleanup adds a data file when the current one grows past the
// rotate size and retires the oldest once it is drained.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "localstore/engine.h"
#include "shconn/shconn.h"

namespace kx::lbuf {

inline constexpr std::string_view bucketBufferFiles = "buffer_files";
inline constexpr std::string_view bucketEvents = "events";

struct StoredMsg {
  uint64_t Db = 0;  // number of the data file holding the record
  uint64_t Id = 0;  // the record's key number
  std::shared_ptr<shconn::ClientMsg> Msg;
};

// A change counter that consumers can sleep on. Safe from any thread.
class waiter {
 public:
  int64_t Current() const { return watermark_.load(); }
  // Counts a change and wakes every waiter.
  void Update();
  // Returns at once when the watermark differs from `c`; else blocks until
  // the next change (Ok) or the end of the context (its error).
  Result<void> Wait(const Context& ctx, int64_t c);

 private:
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;  // guarded by mu
  };
  std::atomic<int64_t> watermark_{0};
  std::mutex mtx_;
  std::shared_ptr<Signal> c_;  // guarded by mtx_
};

class Lbuf {
 public:
  // Opens nothing. `clock` paces the periodic cleanup and `fs` renames,
  // removes and lists the data files (tests pass fakes).
  explicit Lbuf(std::string path, Clock& clock = SystemClock(), FileSystem& fs = DefaultFileSystem());
  ~Lbuf();  // Close() when still open
  Lbuf(const Lbuf&) = delete;
  Lbuf& operator=(const Lbuf&) = delete;

  // Opens the index and every listed data file (creating data file 1 when
  // none is listed) and starts the periodic cleanup. Data files found beside
  // the index but not listed in it are adopted. A damaged index or data file
  // is set aside (renamed "<name>.damaged-<time>", never deleted), logged
  // once, and the buffer goes on without it.
  Result<void> Open();
  // Appends the record's line form to the current data file.
  Result<void> AddEvent(const shconn::ClientMsg& msg);
  // Up to `desired` records of the oldest data file, in key order; blocks
  // while there is nothing to return.
  Result<std::vector<StoredMsg>> Consume(const Context& ctx, int desired);
  // Deletes the records; those of data files no longer open are skipped.
  Result<void> Committed(const std::vector<StoredMsg>& msgs);
  // Stops the cleanup and closes every file.
  Result<void> Close();

  // Byte size above which the current data file is replaced (1000000).
  void SetRotateSize(int64_t n) { rotate_size_.store(n); }

  // One tick of the periodic cleanup (exposed for tests).
  void cleanupTick();

 private:
  using DbPtr = std::shared_ptr<localstore::Engine>;

  std::string dataPath(uint64_t n) const { return path_ + "." + std::to_string(n); }
  // Renames a damaged file out of the way; false when that failed (logged).
  bool setAside(const std::string& path, const Error& why);
  Result<std::unique_ptr<localstore::Engine>> openIndex();
  // The numbers of data files beside the index.
  std::vector<uint64_t> dataFilesOnDisk();
  // Opens data file `n` and reads it through; null when it is damaged (and
  // then set aside).
  Result<DbPtr> openData(uint64_t n);
  Result<void> rotateBufDb();
  void rotateIfLarge();
  void cleanupEmpty();
  void periodicCleanup();
  // The data file with the smallest number, or none.
  std::pair<DbPtr, uint64_t> oldestDb();
  std::pair<DbPtr, uint64_t> curdb();
  DbPtr dbByName(uint64_t n);
  void removeDb(uint64_t n);
  void closeAll();

  const std::string path_;
  Clock& clock_;
  FileSystem& fs_;
  std::atomic<int64_t> rotate_size_{1000000};
  uint64_t max_number_ = 0;  // the largest data file number seen; set by Open, then by the cleanup thread only
  std::unique_ptr<localstore::Engine> filesdb_;
  std::shared_mutex bufmtx_;
  std::map<uint64_t, DbPtr> bufdb_;  // guarded by bufmtx_
  uint64_t current_writer_ = 0;       // guarded by bufmtx_; key of the current data file in bufdb_
  waiter waiter_;
  std::pair<Context, CancelFunc> quit_;
  std::thread cleanup_;
  bool open_ = false;
};

}  // namespace kx::lbuf
