// The file system as state files use it: open, write, sync, rename, remove,
// list. Code that must survive a full disk or a failed sync takes a
// FileSystem& (default DefaultFileSystem()) so tests can pass a
// FaultFileSystem. Errors are PathError/LinkError values (base/oserror.h).
// Every FileSystem is safe for concurrent use; a File belongs to one thread.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kx {

class File {
 public:
  virtual ~File() = default;  // closes the descriptor when Close() was not called
  virtual const std::string& Path() const = 0;
  // The descriptor, for calls this interface does not cover (pread, fstat...);
  // -1 after Close().
  virtual int Fd() const = 0;
  // Up to buf.size() bytes; 0 at end of file.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // All of `data`, or an error.
  virtual Result<void> Write(std::string_view data) = 0;
  virtual Result<void> Sync() = 0;
  // Closes the descriptor; it is gone even when close(2) reports an error.
  virtual Result<void> Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // open(2) with O_CLOEXEC added.
  virtual Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t perm) = 0;
  // Replaces `to` atomically.
  virtual Result<void> Rename(const std::string& from, const std::string& to) = 0;
  // Removes a file or an empty directory.
  virtual Result<void> Remove(const std::string& path) = 0;
  // The names in `dir` (without "." and ".."), in no particular order.
  virtual Result<std::vector<std::string>> List(const std::string& dir) = 0;
};

// The real file system.
FileSystem& DefaultFileSystem();

// Forwards every call to another file system; subclass it to change a few.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}
  FileSystem& target() const { return target_; }
  Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t perm) override {
    return target_.Open(path, flags, perm);
  }
  Result<void> Rename(const std::string& from, const std::string& to) override { return target_.Rename(from, to); }
  Result<void> Remove(const std::string& path) override { return target_.Remove(path); }
  Result<std::vector<std::string>> List(const std::string& dir) override { return target_.List(dir); }

 private:
  FileSystem& target_;
};

// Reads a whole file through `fs`.
Result<std::string> ReadWholeFile(FileSystem& fs, const std::string& path);

// Writes all of `data` to a descriptor (a pipe, a socket, a terminal), again
// after short writes and EINTR. `what` names it in the error ("write what: ...").
Result<void> WriteAll(int fd, std::string_view data, std::string_view what);

// Writes `data` over the file a user named, in place: a device, a pipe or a
// link named as output stays what it is (a rename would replace it). A new
// file gets `perm` (less the umask).
Result<void> WriteFileInPlace(FileSystem& fs, const std::string& path, std::string_view data, mode_t perm);

// Flushes a directory's entries (a rename or a new file in it) to the disk.
Result<void> SyncDir(FileSystem& fs, const std::string& dir);

// Replaces `path` atomically with `data`: a temporary file beside it, written
// and synced, renamed over it, then the directory synced. The target keeps its
// old content unless the rename happened; no temporary file survives a
// failure. A new file gets `perm` (less the umask).
Result<void> ReplaceFile(FileSystem& fs, const std::string& path, std::string_view data, mode_t perm);

}  // namespace kx
