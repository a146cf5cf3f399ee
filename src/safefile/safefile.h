// Atomic file writing: content goes to a temporary file beside the target,
// which is then renamed over it. Every state file written whole goes through
// here. A File belongs to the thread that created it.
//
//   KX_ASSIGN_OR_RETURN(auto f, safefile::Create(path, 0600));
//   ... f->Write(data) ...
//   Result<void> s = f->Commit();
//   (void)f->Close();   // on every way out; the destructor does it too
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/stream.h"

namespace kx::safefile {

// "file already committed"
extern const Error ErrAlreadyCommitted;

// Gets the temporary file's path; an error rejects the new content.
using ValidateFunc = std::function<Result<void>(const std::string& temp_path)>;

class File {
 public:
  ~File();  // Close() when the caller did not
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::string& OrigName() const { return orig_name_; }
  // The temporary file's path.
  const std::string& Name() const { return temp_name_; }

  Result<void> Commit();
  // Commits only when the content differs from the target's and `validate`
  // (may be empty) accepts it; the temporary file is gone afterwards.
  Result<bool> CommitIfChangedAndValid(const ValidateFunc& validate);
  Result<bool> CommitIfChanged();
  // Copies the current target into `backup_dir` first (mode 0600), even when
  // the content turns out unchanged. Returns the backup's path.
  Result<std::string> CommitWithBackupAtPathAndValidate(const std::string& backup_dir,
                                                        std::string_view backup_suffix,
                                                        const ValidateFunc& validate);
  Result<std::string> CommitWithBackupAtPath(const std::string& backup_dir,
                                             std::string_view backup_suffix);
  Result<std::string> CommitWithBackup(std::string_view backup_suffix);

  // Removes the temporary file unless committed; see the close states in the .cc.
  Result<void> Close();

  // Pass-through operations on the temporary file.
  Result<size_t> Write(std::span<const uint8_t> data);
  Result<size_t> Write(std::string_view data);
  Result<size_t> WriteString(std::string_view s) { return Write(s); }
  Result<size_t> WriteAt(std::string_view data, int64_t offset);
  // 0 at end of file.
  Result<size_t> Read(std::span<char> buf);
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset);
  Result<int64_t> Seek(int64_t offset, int whence);
  // Copies `src` to its end into the file; returns the bytes copied.
  Result<int64_t> ReadFrom(Stream& src);
  Result<struct stat> Stat();
  Result<void> Sync();
  Result<void> Truncate(int64_t size);
  Result<void> Chmod(mode_t mode);
  Result<void> Chown(uid_t uid, gid_t gid);
  int Fd() const { return file_ ? file_->Fd() : -1; }

  // Time source for backup names; the real clock unless a test sets one.
  void SetClock(Clock* clock) { clock_ = clock; }

 private:
  friend Result<std::unique_ptr<File>> Create(const std::string& filename, mode_t perm, FileSystem& fs);
  friend Result<std::unique_ptr<File>> CreateWithTempPrefix(const std::string& filename, mode_t perm,
                                                            std::string_view temp_prefix, FileSystem& fs);
  enum class CloseState { kUncommitted, kCommitted, kFailedRename, kClosed };
  File(FileSystem& fs, std::unique_ptr<kx::File> file, std::string orig, std::string temp);
  Result<void> SyncAndClose();
  Result<std::string> Backup(const std::string& backup_dir, std::string_view backup_suffix);

  FileSystem& fs_;
  std::unique_ptr<kx::File> file_;  // null once closed
  std::string orig_name_;
  std::string temp_name_;
  CloseState state_ = CloseState::kUncommitted;
  bool is_closed_ = false;
  bool is_committed_ = false;
  Clock* clock_;
};

// Opens a new temporary file (".sf-<16 base32>.tmp") in the target's directory.
// A target whose cleaned path is a root fails with EINVAL. Every call on the
// file system (open, write, sync, rename, remove) goes through `fs`.
Result<std::unique_ptr<File>> Create(const std::string& filename, mode_t perm,
                                     FileSystem& fs = DefaultFileSystem());

// Create, with the temporary file named `temp_prefix` and a random suffix
// (for a directory whose readers tell files apart by name). The prefix holds
// no '/'.
Result<std::unique_ptr<File>> CreateWithTempPrefix(const std::string& filename, mode_t perm,
                                                   std::string_view temp_prefix,
                                                   FileSystem& fs = DefaultFileSystem());

// "<base>-YYYYMMDD-hhmmss<suffix>", `t` in local time.
std::string MakeBackupName(SystemTime t, const std::string& orig_filename,
                           std::string_view backup_suffix);

// The whole atomic write in one call; no temporary file survives a failure,
// and the target keeps its old content unless the rename happened.
Result<void> WriteFile(const std::string& filename, std::string_view data, mode_t perm,
                       FileSystem& fs = DefaultFileSystem());

// WriteFile for an edit of a file that people may own, share or have opened
// up: an existing target's permission bits (whatever the umask) and owner
// carry over to the new file; a missing target is made with exactly
// `new_perm`.
Result<void> ReplaceFile(const std::string& filename, std::string_view data, mode_t new_perm,
                         FileSystem& fs = DefaultFileSystem());

// Whether the file at `path` holds exactly `data`; a missing file is (false, ok).
Result<bool> FileEquals(const std::string& path, std::string_view data,
                        FileSystem& fs = DefaultFileSystem());

}  // namespace kx::safefile
