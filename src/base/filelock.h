// Advisory whole-file locks (flock), shared between threads and processes:
// each FileLock opens its own description, so two in one process exclude too.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kx {

// "timeout": the lock stayed held by someone else for the whole time-out.
extern const Error kErrLockTimeout;

class FileLock {
 public:
  // Creates the file (mode 0600) if missing and takes the lock, retrying until
  // `timeout` passes or the context ends.
  static Result<FileLock> Acquire(const Context& ctx, const std::string& path, Duration timeout,
                                  bool exclusive = true);
  // The file opened (created, mode 0600, if missing) but not locked, for
  // callers that pace their own attempts with TryLock.
  static Result<FileLock> Open(const std::string& path);
  // One attempt without waiting: false when another handle holds the lock.
  Result<bool> TryLock(bool exclusive = true);
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  void Unlock();
  int fd() const { return fd_; }

 private:
  explicit FileLock(int fd, std::string path = "") : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace kx
