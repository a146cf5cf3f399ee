// A file system for tests that fails chosen operations with a chosen errno
// (ENOSPC on write, EIO on sync...), and passes everything else through.
//
//   kx::FaultFileSystem fs;
//   fs.Fail(kx::FsOp::kSync, EIO);            // the next sync of any file
//   fs.Fail(kx::FsOp::kRename, EXDEV, "buffer.db.", /*times=*/-1);  // every matching rename
#pragma once

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/mutex.h"

namespace kx {

enum class FsOp { kOpen, kRead, kWrite, kSync, kClose, kRename, kRemove, kList };

class FaultFileSystem final : public FileSystemWrapper {
 public:
  explicit FaultFileSystem(FileSystem& target = DefaultFileSystem()) : FileSystemWrapper(target) {}

  // The next `times` calls of `op` whose path contains `path_part` fail with
  // `err` (times < 0: every one). A rename matches on either path.
  void Fail(FsOp op, int err, std::string path_part = "", int times = 1);
  void Clear();
  // How many calls were failed so far.
  int Injected() const;

  Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t perm) override;
  Result<void> Rename(const std::string& from, const std::string& to) override;
  Result<void> Remove(const std::string& path) override;
  Result<std::vector<std::string>> List(const std::string& dir) override;

  // The errno to fail `op` on `path` with, or 0; counts the call. Used by the
  // files it opens.
  int Take(FsOp op, const std::string& path, const std::string& other = "");

 private:
  struct Rule {
    FsOp op;
    int err;
    std::string path_part;
    int times;
  };
  mutable Mutex mu_;
  std::vector<Rule> rules_ KX_GUARDED_BY(mu_);
  int injected_ KX_GUARDED_BY(mu_) = 0;
};

}  // namespace kx
