/*
 * Writes a file atomically: a File writes into a randomly named temporary file beside the target.
 * Commit syncs and closes it, renames it over the target and syncs the directory; Close removes
 * the temporary file unless the rename happened. Three fields carry the state: state_ (what Close
 * does), is_closed_ (descriptor released) and is_committed_ (rename done). The conditional commits
 * compare SHA-512 digests of the temporary file and the target and run a validator before
 * renaming; the backup variants first copy the current target into a timestamped file. WriteFile
 * and ReplaceFile wrap Create, Write, Commit and Close.
 */
#include "safefile/safefile.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/cleanup.h"
#include "base/errorf.h"
#include "base/openssl_ptr.h"
#include "base/random.h"
#include "base/text.h"
#include "mkdirperms/mkdirperms.h"
#include "base/oserror.h"

namespace kx::safefile {


const Error ErrAlreadyCommitted = Error::Sentinel("file already committed");

namespace {

// Lexical clean (no file-system access): "." and ".." resolved, repeated
// separators folded, no trailing separator except for a root.
std::string CleanPath(const std::string& p) {
  // An empty path becomes "." so callers never get an empty string back.
  if (p.empty()) return ".";
  // lexically_normal keeps a trailing separator ("a//b/../c/" gives "a/c/"); the loop strips it,
  // but it leaves a lone "/" alone.
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

Result<std::string> MakeTempName(const std::string& orig, std::string_view prefix = ".sf-",
                                 std::string_view suffix = ".tmp") {
  std::string clean = CleanPath(orig);
  // After CleanPath only the root "/" can still end in '/', so a root target fails here with
  // EINVAL.
  if (clean.back() == '/') return PathError("open", orig, EINVAL);
  // 10 random bytes are 80 bits, which Base32 without padding encodes as exactly 16 characters,
  // lowercased below.
  uint8_t rnd[10];
  CryptoRand().Fill(rnd);
  std::string enc = Base32Encode(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd), false);
  for (char& c : enc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string base = std::string(prefix) + enc + std::string(suffix);
  // A bare name like "f" has an empty parent, so the temporary file gets a relative name in the
  // current directory; "dir/f" gives "dir/.sf-<16 chars>.tmp". Either way it is in the target's
  // directory, so the rename stays within one file system.
  auto dir = std::filesystem::path(clean).parent_path();
  return dir.empty() ? base : (dir / base).string();
}

using Digest = std::array<uint8_t, 64>;

// SHA-512 of a file read as a stream.
Result<Digest> HashContents(FileSystem& fs, const std::string& path) {
  // Open errors, including a missing file, go back to the caller so SameContents can tell a
  // missing file from a failing one.
  KX_ASSIGN_OR_RETURN(auto f, fs.Open(path, O_RDONLY, 0));
  OsslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr);
  char buf[32 * 1024];
  for (;;) {
    KX_ASSIGN_OR_RETURN(size_t n, f->Read(buf));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, n);
  }
  Digest d;
  unsigned len = 0;
  // SHA-512 yields 64 bytes, so the whole array is filled.
  EVP_DigestFinal_ex(ctx.get(), d.data(), &len);
  return d;
}

Digest HashBytes(std::string_view data) {
  Digest d;
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha512(), nullptr);
  return d;
}

bool DigestEqual(const Digest& a, const Digest& b) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Contents differ when either file is missing.
Result<bool> SameContents(FileSystem& fs, const std::string& a, const std::string& b) {
  // A missing target counts as changed, so new content for a file that does not exist yet is
  // committed.
  auto ha = HashContents(fs, a);
  if (!ha) {
    if (IsNotExist(ha.error())) return false;
    return ha.error();
  }
  auto hb = HashContents(fs, b);
  if (!hb) {
    if (IsNotExist(hb.error())) return false;
    return hb.error();
  }
  return DigestEqual(*ha, *hb);
}

}  // namespace

File::File(FileSystem& fs, std::unique_ptr<kx::File> file, std::string orig, std::string temp)
    : fs_(fs),
      file_(std::move(file)),
      orig_name_(std::move(orig)),
      temp_name_(std::move(temp)),
      clock_(&SystemClock()) {}

File::~File() {
  // Only states where the temporary file may still exist need Close; its error is dropped, since a
  // destructor cannot return it.
  if (state_ == CloseState::kUncommitted || state_ == CloseState::kFailedRename) (void)Close();
}

Result<std::unique_ptr<File>> Create(const std::string& filename, mode_t perm, FileSystem& fs) {
  // O_EXCL makes the open fail with EEXIST when the random name is taken; the loop then draws a
  // new name, while any other error is returned.
  for (;;) {
    KX_ASSIGN_OR_RETURN(std::string temp, MakeTempName(filename));
    auto f = fs.Open(temp, O_CREAT | O_EXCL | O_RDWR, perm);
    if (f) return std::unique_ptr<File>(new File(fs, std::move(*f), filename, temp));
    if (!IsExist(f.error())) return f.error();
  }
}

Result<std::unique_ptr<File>> CreateWithTempPrefix(const std::string& filename, mode_t perm,
                                                   std::string_view temp_prefix, FileSystem& fs) {
  // A '/' would put the temporary file outside the target's directory; empty and slashed prefixes
  // both fail with EINVAL.
  if (temp_prefix.empty() || temp_prefix.find('/') != std::string_view::npos) {
    return PathError("open", filename, EINVAL);
  }
  for (;;) {
    // No suffix here: the name is the prefix followed by the 16 random characters.
    KX_ASSIGN_OR_RETURN(std::string temp, MakeTempName(filename, temp_prefix, ""));
    auto f = fs.Open(temp, O_CREAT | O_EXCL | O_RDWR, perm);
    if (f) return std::unique_ptr<File>(new File(fs, std::move(*f), filename, temp));
    if (!IsExist(f.error())) return f.error();
  }
}

Result<void> File::SyncAndClose() {
  // The data must reach the disk before the rename makes it visible; when the sync fails the file
  // stays open and is_closed_ stays false.
  KX_TRY(file_->Sync());
  std::unique_ptr<kx::File> f = std::move(file_);
  // Set before Close so that a failed close is never retried on a released descriptor.
  is_closed_ = true;  // a failed close(2) still releases the descriptor
  return f->Close();
}

// Close states: uncommitted -> closes and removes the temporary file;
// committed -> nothing, every time; failed-rename -> removes it;
// closed -> EINVAL.
Result<void> File::Close() {
  switch (state_) {
    case CloseState::kCommitted:
      return Ok();
    case CloseState::kClosed:
      // A second Close after one that closed the file fails with EINVAL, while a committed file
      // returns Ok on every call.
      return PathError("close", temp_name_, EINVAL);
    case CloseState::kUncommitted: {
      state_ = CloseState::kClosed;
      std::optional<Error> close_err;
      // Reached when SyncAndClose ran with no rename after it (its own close failed, or the
      // conditional commit found the content unchanged or rejected it). EBADF is reported, but the
      // removal below still runs.
      if (is_closed_ || !file_) {
        close_err = PathError("close", temp_name_, EBADF);  // closed by a commit attempt
      } else {
        std::unique_ptr<kx::File> f = std::move(file_);
        is_closed_ = true;
        if (auto c = f->Close(); !c) close_err = c.error();
      }
      // The removal runs even when close failed; the close error takes priority over the
      // removal's.
      auto rm = fs_.Remove(temp_name_);
      if (close_err) return *close_err;
      return rm;
    }
    case CloseState::kFailedRename: {
      state_ = CloseState::kClosed;
      // Commit has already released the descriptor, so only the temporary name is left to remove.
      return fs_.Remove(temp_name_);
    }
  }
  return Ok();
}

Result<void> File::Commit() {
  // is_committed_ is set only after a successful rename, so a Commit after a failed rename may try
  // again.
  if (is_committed_) return ErrAlreadyCommitted;
  // Skipped when the file is already closed, for example by CommitIfChangedAndValid before it
  // calls Commit.
  if (!is_closed_) KX_TRY(SyncAndClose());
  if (auto r = fs_.Rename(temp_name_, orig_name_); !r) {
    state_ = CloseState::kFailedRename;
    return r;
  }
  is_committed_ = true;
  // Set before the directory sync, so a failed SyncDir still leaves Close with nothing to do: the
  // new content is already in place.
  state_ = CloseState::kCommitted;
  // The rename lasts only once the directory is on the disk too.
  std::string dir = std::filesystem::path(orig_name_).parent_path().string();
  // A bare target name means its directory is the current one.
  return SyncDir(fs_, dir.empty() ? "." : dir);
}

Result<bool> File::CommitIfChangedAndValid(const ValidateFunc& validate) {
  if (!is_closed_) KX_TRY(SyncAndClose());
  // Runs on every return path. After a successful rename the temporary name no longer exists, so
  // this removal fails and its error is ignored.
  Cleanup remove_temp([this] { (void)fs_.Remove(temp_name_); });
  KX_ASSIGN_OR_RETURN(bool same, SameContents(fs_, temp_name_, orig_name_));
  // Identical content gives (false, ok) and leaves the target untouched.
  if (same) return false;
  // The validator gets the already closed temporary file by its path.
  if (validate) KX_TRY(validate(temp_name_));
  Result<void> s = Commit();
  if (!s) return s.error();  // (true, error) in spirit: the commit was attempted
  return true;
}

Result<bool> File::CommitIfChanged() { return CommitIfChangedAndValid(nullptr); }

Result<std::string> File::Backup(const std::string& backup_dir, std::string_view backup_suffix) {
  if (auto s = mkdirperms::MakeDirsWithPerms(backup_dir, 0755); !s) {
    return Wrapf(s.error(), "Unable to create directory {} for backups", backup_dir);
  }
  std::string backup_path =
      (std::filesystem::path(backup_dir) / MakeBackupName(clock_->Now(), orig_name_, backup_suffix))
          .string();
  // Backups hold the old secret state (the first is of device.token): owner only.
  auto backup = fs_.Open(backup_path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (!backup) {
    return Wrapf(backup.error(), "Unable to open backup file {} for write", backup_path);
  }
  ::fchmod((*backup)->Fd(), 0600);  // an earlier backup of the same second may have another mode
  // The original is opened after the backup file exists, so a missing target fails the backup and
  // with it every backup variant.
  auto orig = fs_.Open(orig_name_, O_RDONLY, 0);
  if (!orig) {
    return Wrapf(orig.error(), "Unable to open original file {} for backup", orig_name_);
  }
  char buf[32 * 1024];
  for (;;) {
    // Copies in 32 KiB chunks until Read returns 0.
    KX_ASSIGN_OR_WRAP(size_t n, (*orig)->Read(buf), "Unable to copy original file for backup");
    if (n == 0) break;
    KX_TRY_WRAP((*backup)->Write(std::string_view(buf, n)), "Unable to copy original file for backup");
  }
  return backup_path;
}

Result<std::string> File::CommitWithBackupAtPathAndValidate(const std::string& backup_dir,
                                                            std::string_view backup_suffix,
                                                            const ValidateFunc& validate) {
  // The backup comes before the comparison, so it exists even when nothing is committed.
  KX_ASSIGN_OR_RETURN(std::string backup_path, Backup(backup_dir, backup_suffix));
  auto r = CommitIfChangedAndValid(validate);
  // Every failure of the conditional commit is wrapped with the same message, including a failed
  // close or rename.
  if (!r) return r.error().Wrap("Unable to validate file");
  return backup_path;
}

Result<std::string> File::CommitWithBackupAtPath(const std::string& backup_dir,
                                                 std::string_view backup_suffix) {
  KX_ASSIGN_OR_RETURN(std::string backup_path, Backup(backup_dir, backup_suffix));
  KX_TRY(Commit());
  return backup_path;
}

Result<std::string> File::CommitWithBackup(std::string_view backup_suffix) {
  // Backups go beside the target, in "." for a bare name.
  std::string dir = std::filesystem::path(orig_name_).parent_path().string();
  return CommitWithBackupAtPath(dir.empty() ? "." : dir, backup_suffix);
}

Result<size_t> File::Write(std::span<const uint8_t> data) {
  return Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<size_t> File::Write(std::string_view data) {
  // Once the file is closed, writes fail with EBADF instead of using a released descriptor.
  if (!file_) return PathError("write", temp_name_, EBADF);
  KX_TRY(file_->Write(data));
  // Success reports the full length of `data`.
  return data.size();
}

Result<size_t> File::WriteAt(std::string_view data, int64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    // pwrite leaves the file offset alone; the loop carries on after short writes at offset + done
    // and retries on EINTR. Once the file is closed, Fd() is -1 and pwrite fails with EBADF.
    ssize_t w = ::pwrite(Fd(), data.data() + done, data.size() - done, offset + done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return PathError("write", temp_name_, errno);
    }
    done += static_cast<size_t>(w);
  }
  return done;
}

Result<size_t> File::Read(std::span<char> buf) {
  if (!file_) return PathError("read", temp_name_, EBADF);
  return file_->Read(buf);
}

Result<size_t> File::ReadAt(std::span<char> buf, int64_t offset) {
  for (;;) {
    // One pread only: a short read is returned as it is, and 0 means end of file.
    ssize_t n = ::pread(Fd(), buf.data(), buf.size(), offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return PathError("read", temp_name_, errno);
  }
}

Result<int64_t> File::Seek(int64_t offset, int whence) {
  off_t r = ::lseek(Fd(), offset, whence);
  if (r < 0) return PathError("seek", temp_name_, errno);
  return static_cast<int64_t>(r);
}

Result<int64_t> File::ReadFrom(Stream& src) {
  std::vector<uint8_t> buf(32 * 1024);
  int64_t total = 0;
  for (;;) {
    // A write error stops the copy, and the bytes already written stay in the temporary file.
    KX_ASSIGN_OR_RETURN(size_t n, src.Read(buf));
    if (n == 0) return total;
    KX_TRY(Write(std::string_view(reinterpret_cast<const char*>(buf.data()), n)));
    total += static_cast<int64_t>(n);
  }
}

Result<struct stat> File::Stat() {
  struct stat st;
  if (::fstat(Fd(), &st) != 0) return PathError("stat", temp_name_, errno);
  return st;
}

Result<void> File::Sync() {
  if (!file_) return PathError("sync", temp_name_, EBADF);
  return file_->Sync();
}

Result<void> File::Truncate(int64_t size) {
  if (::ftruncate(Fd(), size) != 0) return PathError("truncate", temp_name_, errno);
  return Ok();
}

Result<void> File::Chmod(mode_t mode) {
  if (::fchmod(Fd(), mode) != 0) return PathError("chmod", temp_name_, errno);
  return Ok();
}

Result<void> File::Chown(uid_t uid, gid_t gid) {
  if (::fchown(Fd(), uid, gid) != 0) return PathError("chown", temp_name_, errno);
  return Ok();
}

std::string MakeBackupName(SystemTime t, const std::string& orig_filename,
                           std::string_view backup_suffix) {
  // to_time_t keeps whole seconds only, so two backups in the same second get the same name and
  // the later O_TRUNC open overwrites the earlier one.
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1.
  return fmt::format("{}-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}{}",
                     std::filesystem::path(orig_filename).filename().string(), tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, backup_suffix);
}

Result<void> WriteFile(const std::string& filename, std::string_view data, mode_t perm, FileSystem& fs) {
  KX_ASSIGN_OR_RETURN(auto f, Create(filename, perm, fs));
  // The lambda lets Close run on every outcome: after a commit it does nothing, otherwise it
  // removes the temporary file.
  Result<void> result = [&]() -> Result<void> {
    KX_ASSIGN_OR_RETURN(size_t n, f->Write(data));
    if (n < data.size()) return Error("short write");
    return f->Commit();
  }();
  (void)f->Close();
  return result;
}

Result<void> ReplaceFile(const std::string& filename, std::string_view data, mode_t new_perm, FileSystem& fs) {
  struct stat old;
  // stat follows symlinks, so mode and owner come from the link's target, while the rename
  // replaces the link itself.
  const bool exists = ::stat(filename.c_str(), &old) == 0;
  // Any stat failure other than a missing target aborts before a temporary file is made.
  if (!exists && errno != ENOENT) return PathError("stat", filename, errno);
  // 07777 keeps the permission, set-id and sticky bits and drops the file type; an existing 0640
  // target gives a temporary file created with 0640 and then set to exactly 0640 by the chmod.
  const mode_t perm = exists ? (old.st_mode & 07777) : new_perm;
  KX_ASSIGN_OR_RETURN(auto f, Create(filename, perm, fs));
  Result<void> result = [&]() -> Result<void> {
    if (exists) {
      KX_ASSIGN_OR_RETURN(struct stat now, f->Stat());
      // chown is called only when the owner or group differs, so a user editing their own file
      // does not need the right to change owners.
      if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) KX_TRY(f->Chown(old.st_uid, old.st_gid));
    }
    // After the chown, which may clear set-id bits, and past the umask.
    KX_TRY(f->Chmod(perm));
    KX_ASSIGN_OR_RETURN(size_t n, f->Write(data));
    if (n < data.size()) return Error("short write");
    return f->Commit();
  }();
  (void)f->Close();
  return result;
}

Result<bool> FileEquals(const std::string& path, std::string_view data, FileSystem& fs) {
  // A missing file is (false, ok); other open or read errors are returned.
  auto h = HashContents(fs, path);
  if (!h) {
    if (IsNotExist(h.error())) return false;
    return h.error();
  }
  return DigestEqual(*h, HashBytes(data));
}

}  // namespace kx::safefile
