/*
 * Implements FileLock with flock on a descriptor the object opens itself. Acquire makes
 * non-blocking attempts with growing pauses until it succeeds, hits a real error, runs out of time
 * or sees the context end. Open plus TryLock lets callers pace the attempts themselves. The object
 * owns the descriptor: moves hand it over, and Unlock or destruction releases the lock and closes
 * it.
 */
#include "base/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errorf.h"
#include "base/oserror.h"

namespace kx {

const Error kErrLockTimeout = Error::Sentinel("timeout");

Result<FileLock> FileLock::Acquire(const Context& ctx, const std::string& path, Duration timeout,
                                   bool exclusive) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open lock file", path, errno);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The pauses double from 1 ms up to a 20 ms ceiling: 1, 2, 4, 8, 16, 20, 20 ms and so on.
  Duration step = std::chrono::milliseconds(1);
  for (;;) {
    if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return FileLock(fd);
    // An interrupted attempt is retried in the same way as contention.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      Error e = PathError("lock", path, errno);
      close(fd);
      return e;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      return kErrLockTimeout;
    }
    // Waits one step unless the context ends first; in that case the descriptor is closed and the
    // context's error is returned.
    if (ctx.WaitFor(step)) {
      close(fd);
      return *ctx.Err();
    }
    step = std::min<Duration>(step * 2, std::chrono::milliseconds(20));
  }
}

Result<FileLock> FileLock::Open(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open lock file", path, errno);
  return FileLock(fd, path);
}

Result<bool> FileLock::TryLock(bool exclusive) {
  for (;;) {
    if (flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return PathError("lock", path_, errno);
  }
}

FileLock::FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Unlock();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

FileLock::~FileLock() { Unlock(); }

void FileLock::Unlock() {
  if (fd_ < 0) return;
  flock(fd_, LOCK_UN);
  close(fd_);
  fd_ = -1;
}

}  // namespace kx
