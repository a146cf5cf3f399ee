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

#include "base/errorf.h"
#include "base/random.h"
#include "base/text.h"
#include "mkdirperms/mkdirperms.h"
#include "mkdirperms/oserror.h"

namespace kx::safefile {

using mkdirperms::PathError;

const Error ErrAlreadyCommitted = Error::Sentinel("file already committed");

namespace {

// Lexical clean (no file-system access): "." and ".." resolved, repeated
// separators folded, no trailing separator except for a root.
std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

Result<std::string> MakeTempName(const std::string& orig) {
  std::string clean = CleanPath(orig);
  if (clean.back() == '/') return PathError("open", orig, EINVAL);
  uint8_t rnd[10];
  CryptoRand().Fill(rnd);
  std::string enc = Base32Encode(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd), false);
  for (char& c : enc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string base = ".sf-" + enc + ".tmp";
  auto dir = std::filesystem::path(clean).parent_path();
  return dir.empty() ? base : (dir / base).string();
}

using Digest = std::array<uint8_t, 64>;

// SHA-512 of a file read as a stream.
Result<Digest> HashContents(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr);
  char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      EVP_MD_CTX_free(ctx);
      ::close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
  }
  ::close(fd);
  Digest d;
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, d.data(), &len);
  EVP_MD_CTX_free(ctx);
  return d;
}

Digest HashBytes(std::string_view data) {
  Digest d;
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha512(), nullptr);
  return d;
}

bool DigestEqual(const Digest& a, const Digest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Contents differ when either file is missing.
Result<bool> SameContents(const std::string& a, const std::string& b) {
  auto ha = HashContents(a);
  if (!ha) {
    if (mkdirperms::IsNotExist(ha.error())) return false;
    return ha.error();
  }
  auto hb = HashContents(b);
  if (!hb) {
    if (mkdirperms::IsNotExist(hb.error())) return false;
    return hb.error();
  }
  return DigestEqual(*ha, *hb);
}

Status WriteAll(int fd, const char* p, size_t n, const std::string& name) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return PathError("write", name, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

}  // namespace

File::File(int fd, std::string orig, std::string temp)
    : fd_(fd), orig_name_(std::move(orig)), temp_name_(std::move(temp)), clock_(&SystemClock()) {}

File::~File() {
  if (state_ == CloseState::kUncommitted || state_ == CloseState::kFailedRename) (void)Close();
}

Result<std::unique_ptr<File>> Create(const std::string& filename, mode_t perm) {
  for (;;) {
    KX_ASSIGN_OR_RETURN(std::string temp, MakeTempName(filename));
    int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, perm);
    if (fd >= 0) return std::unique_ptr<File>(new File(fd, filename, temp));
    if (errno != EEXIST) return PathError("open", temp, errno);
  }
}

Status File::SyncAndClose() {
  if (::fsync(fd_) != 0) return PathError("sync", temp_name_, errno);
  int fd = fd_;
  fd_ = -1;
  is_closed_ = true;  // a failed close(2) still releases the descriptor
  if (::close(fd) != 0) return PathError("close", temp_name_, errno);
  return Ok();
}

// Close states: uncommitted -> closes and removes the temporary file;
// committed -> nothing, every time; failed-rename -> removes it;
// closed -> EINVAL.
Status File::Close() {
  switch (state_) {
    case CloseState::kCommitted:
      return Ok();
    case CloseState::kClosed:
      return PathError("close", temp_name_, EINVAL);
    case CloseState::kUncommitted: {
      state_ = CloseState::kClosed;
      std::optional<Error> close_err;
      if (is_closed_ || fd_ < 0) {
        close_err = PathError("close", temp_name_, EBADF);  // closed by a commit attempt
      } else {
        int fd = fd_;
        fd_ = -1;
        is_closed_ = true;
        if (::close(fd) != 0) close_err = PathError("close", temp_name_, errno);
      }
      int rm = ::unlink(temp_name_.c_str());
      int rm_errno = errno;
      if (close_err) return *close_err;
      if (rm != 0) return PathError("remove", temp_name_, rm_errno);
      return Ok();
    }
    case CloseState::kFailedRename: {
      state_ = CloseState::kClosed;
      if (::unlink(temp_name_.c_str()) != 0) return PathError("remove", temp_name_, errno);
      return Ok();
    }
  }
  return Ok();
}

Status File::Commit() {
  if (is_committed_) return ErrAlreadyCommitted;
  if (!is_closed_) KX_TRY(SyncAndClose());
  if (::rename(temp_name_.c_str(), orig_name_.c_str()) != 0) {
    int e = errno;
    state_ = CloseState::kFailedRename;
    return Error(fmt::format("rename {} {}: {}", temp_name_, orig_name_, std::strerror(e)))
        .WithPayload(mkdirperms::Errno{e});
  }
  is_committed_ = true;
  state_ = CloseState::kCommitted;
  return Ok();
}

Result<bool> File::CommitIfChangedAndValid(const ValidateFunc& validate) {
  if (!is_closed_) KX_TRY(SyncAndClose());
  struct RemoveTemp {
    const std::string& name;
    ~RemoveTemp() { ::unlink(name.c_str()); }
  } remove_temp{temp_name_};
  KX_ASSIGN_OR_RETURN(bool same, SameContents(temp_name_, orig_name_));
  if (same) return false;
  if (validate) KX_TRY(validate(temp_name_));
  Status s = Commit();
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
  int bfd = ::open(backup_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (bfd < 0) {
    return Wrapf(PathError("open", backup_path, errno), "Unable to open backup file {} for write",
                 backup_path);
  }
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_backup{bfd};
  ::fchmod(bfd, 0600);  // an earlier backup of the same second may have another mode
  int ofd = ::open(orig_name_.c_str(), O_RDONLY | O_CLOEXEC);
  if (ofd < 0) {
    return Wrapf(PathError("open", orig_name_, errno), "Unable to open original file {} for backup",
                 orig_name_);
  }
  CloseFd close_orig{ofd};
  char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::read(ofd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", orig_name_, errno).Wrap("Unable to copy original file for backup");
    }
    if (n == 0) break;
    KX_TRY_WRAP(WriteAll(bfd, buf, static_cast<size_t>(n), backup_path),
                "Unable to copy original file for backup");
  }
  return backup_path;
}

Result<std::string> File::CommitWithBackupAtPathAndValidate(const std::string& backup_dir,
                                                            std::string_view backup_suffix,
                                                            const ValidateFunc& validate) {
  KX_ASSIGN_OR_RETURN(std::string backup_path, Backup(backup_dir, backup_suffix));
  auto r = CommitIfChangedAndValid(validate);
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
  std::string dir = std::filesystem::path(orig_name_).parent_path().string();
  return CommitWithBackupAtPath(dir.empty() ? "." : dir, backup_suffix);
}

Result<size_t> File::Write(std::span<const uint8_t> data) {
  return Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<size_t> File::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd_, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return PathError("write", temp_name_, errno);
    }
    done += static_cast<size_t>(w);
  }
  return done;
}

Result<size_t> File::WriteAt(std::string_view data, int64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::pwrite(fd_, data.data() + done, data.size() - done, offset + done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return PathError("write", temp_name_, errno);
    }
    done += static_cast<size_t>(w);
  }
  return done;
}

Result<size_t> File::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return PathError("read", temp_name_, errno);
  }
}

Result<size_t> File::ReadAt(std::span<char> buf, int64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return PathError("read", temp_name_, errno);
  }
}

Result<int64_t> File::Seek(int64_t offset, int whence) {
  off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) return PathError("seek", temp_name_, errno);
  return static_cast<int64_t>(r);
}

Result<int64_t> File::ReadFrom(Stream& src) {
  std::vector<uint8_t> buf(32 * 1024);
  int64_t total = 0;
  for (;;) {
    KX_ASSIGN_OR_RETURN(size_t n, src.Read(buf));
    if (n == 0) return total;
    KX_TRY(Write(std::string_view(reinterpret_cast<const char*>(buf.data()), n)));
    total += static_cast<int64_t>(n);
  }
}

Result<struct stat> File::Stat() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return PathError("stat", temp_name_, errno);
  return st;
}

Status File::Sync() {
  if (::fsync(fd_) != 0) return PathError("sync", temp_name_, errno);
  return Ok();
}

Status File::Truncate(int64_t size) {
  if (::ftruncate(fd_, size) != 0) return PathError("truncate", temp_name_, errno);
  return Ok();
}

Status File::Chmod(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return PathError("chmod", temp_name_, errno);
  return Ok();
}

Status File::Chown(uid_t uid, gid_t gid) {
  if (::fchown(fd_, uid, gid) != 0) return PathError("chown", temp_name_, errno);
  return Ok();
}

std::string MakeBackupName(SystemTime t, const std::string& orig_filename,
                           std::string_view backup_suffix) {
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return fmt::format("{}-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}{}",
                     std::filesystem::path(orig_filename).filename().string(), tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, backup_suffix);
}

Status WriteFile(const std::string& filename, std::string_view data, mode_t perm) {
  KX_ASSIGN_OR_RETURN(auto f, Create(filename, perm));
  Status result = [&]() -> Status {
    KX_ASSIGN_OR_RETURN(size_t n, f->Write(data));
    if (n < data.size()) return Error("short write");
    return f->Commit();
  }();
  (void)f->Close();
  return result;
}

Result<bool> FileEquals(const std::string& path, std::string_view data) {
  auto h = HashContents(path);
  if (!h) {
    if (mkdirperms::IsNotExist(h.error())) return false;
    return h.error();
  }
  return DigestEqual(*h, HashBytes(data));
}

}  // namespace kx::safefile
