/*
 * Provides the POSIX-backed FileSystem, a fault-injecting decorator and helpers that write files.
 * PosixFile and PosixFileSystem map each call to its system call and turn errno into PathError or
 * LinkError. FaultFileSystem checks its rule list through Take before forwarding to its target,
 * and wraps each opened file in a FaultFile that does the same for read, write, sync and close.
 * ReadWholeFile, WriteFileInPlace, SyncDir and ReplaceFile use only the FileSystem interface, so
 * they run over either one.
 */
#include "base/fs.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/cleanup.h"
#include "base/fault_fs.h"
#include "base/oserror.h"
#include "base/random.h"
#include "base/unique_fd.h"

namespace kx {
namespace {

// 0, or the errno of the write that failed.
int WriteAllErrno(int fd, std::string_view data) {
  // Loops because write may accept fewer bytes than asked. EINTR retries, and a zero-byte write is
  // reported as EIO so the loop cannot spin.
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return 0;
}

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  const std::string& Path() const override { return path_; }
  int Fd() const override { return fd_.get(); }

  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      // Zero means end of file; only EINTR is retried.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return PathError("read", path_, errno);
    }
  }

  Result<void> Write(std::string_view data) override {
    if (int e = WriteAllErrno(fd_.get(), data)) return PathError("write", path_, e);
    return Ok();
  }

  Result<void> Sync() override {
    if (::fsync(fd_.get()) != 0) return PathError("sync", path_, errno);
    return Ok();
  }

  Result<void> Close() override {
    // A second Close reports EBADF without touching the descriptor.
    if (!fd_) return PathError("close", path_, EBADF);
    if (fd_.Close() != 0) return PathError("close", path_, errno);
    return Ok();
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t perm) override {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
    if (fd < 0) return PathError("open", path, errno);
    return std::unique_ptr<File>(new PosixFile(fd, path));
  }

  Result<void> Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return LinkError("rename", from, to, errno);
    return Ok();
  }

  Result<void> Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return Ok();
    int e = errno;
    // unlink on a directory fails with EISDIR or EPERM depending on the system, so rmdir is tried
    // next. If rmdir answers ENOTDIR, the path was not a directory and unlink's errno is kept.
    if (e == EISDIR || e == EPERM) {
      if (::rmdir(path.c_str()) == 0) return Ok();
      if (errno != ENOTDIR) e = errno;
    }
    return PathError("remove", path, e);
  }

  Result<std::vector<std::string>> List(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return PathError("open", dir, errno);
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on error; clearing errno first is what tells the
      // two apart.
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) break;
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return PathError("readdirent", dir, err);
    return names;
  }
};

// A file whose calls can be failed by its FaultFileSystem.
class FaultFile final : public File {
 public:
  FaultFile(std::unique_ptr<File> inner, FaultFileSystem& fs) : inner_(std::move(inner)), fs_(fs) {}
  const std::string& Path() const override { return inner_->Path(); }
  int Fd() const override { return inner_->Fd(); }
  Result<size_t> Read(std::span<char> buf) override {
    if (int e = fs_.Take(FsOp::kRead, Path())) return PathError("read", Path(), e);
    return inner_->Read(buf);
  }
  Result<void> Write(std::string_view data) override {
    if (int e = fs_.Take(FsOp::kWrite, Path())) return PathError("write", Path(), e);
    return inner_->Write(data);
  }
  Result<void> Sync() override {
    if (int e = fs_.Take(FsOp::kSync, Path())) return PathError("sync", Path(), e);
    return inner_->Sync();
  }
  Result<void> Close() override {
    if (int e = fs_.Take(FsOp::kClose, Path())) {
      (void)inner_->Close();  // as close(2): the descriptor is gone anyway
      return PathError("close", Path(), e);
    }
    return inner_->Close();
  }

 private:
  std::unique_ptr<File> inner_;
  FaultFileSystem& fs_;
};

}  // namespace

FileSystem& DefaultFileSystem() {
  // Allocated once and never freed, so it stays usable during static destruction.
  static PosixFileSystem* fs = new PosixFileSystem();
  return *fs;
}

Result<std::string> ReadWholeFile(FileSystem& fs, const std::string& path) {
  KX_ASSIGN_OR_RETURN(auto f, fs.Open(path, O_RDONLY, 0));
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    KX_ASSIGN_OR_RETURN(size_t n, f->Read(buf));
    if (n == 0) break;
    out.append(buf, n);
  }
  (void)f->Close();
  return out;
}

void FaultFileSystem::Fail(FsOp op, int err, std::string path_part, int times) {
  MutexLock l(mu_);
  rules_.push_back(Rule{op, err, std::move(path_part), times});
}

void FaultFileSystem::Clear() {
  MutexLock l(mu_);
  rules_.clear();
}

int FaultFileSystem::Injected() const {
  MutexLock l(mu_);
  return injected_;
}

int FaultFileSystem::Take(FsOp op, const std::string& path, const std::string& other) {
  MutexLock l(mu_);
  // The first rule matching the op and either path wins; an empty path_part matches every path.
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->op != op) continue;
    bool match = path.find(it->path_part) != std::string::npos ||
                 (!other.empty() && other.find(it->path_part) != std::string::npos);
    if (!match) continue;
    int err = it->err;
    // A rule with a positive count loses one use per match and is dropped when the count reaches
    // zero. A negative count is left as it is, so that rule fails every matching call.
    if (it->times > 0 && --it->times == 0) rules_.erase(it);
    ++injected_;
    return err;
  }
  return 0;
}

Result<std::unique_ptr<File>> FaultFileSystem::Open(const std::string& path, int flags, mode_t perm) {
  if (int e = Take(FsOp::kOpen, path)) return PathError("open", path, e);
  KX_ASSIGN_OR_RETURN(auto f, target().Open(path, flags, perm));
  // Files opened through the decorator are wrapped, so their later calls also check the rules.
  return std::unique_ptr<File>(new FaultFile(std::move(f), *this));
}

Result<void> FaultFileSystem::Rename(const std::string& from, const std::string& to) {
  // Both paths are passed so that a rule can match either one.
  if (int e = Take(FsOp::kRename, from, to)) return LinkError("rename", from, to, e);
  return target().Rename(from, to);
}

Result<void> FaultFileSystem::Remove(const std::string& path) {
  if (int e = Take(FsOp::kRemove, path)) return PathError("remove", path, e);
  return target().Remove(path);
}

Result<std::vector<std::string>> FaultFileSystem::List(const std::string& dir) {
  if (int e = Take(FsOp::kList, dir)) return PathError("open", dir, e);
  return target().List(dir);
}

Result<void> WriteAll(int fd, std::string_view data, std::string_view what) {
  if (int e = WriteAllErrno(fd, data)) return ErrnoError(fmt::format("write {}", what), e);
  return Ok();
}

Result<void> WriteFileInPlace(FileSystem& fs, const std::string& path, std::string_view data, mode_t perm) {
  KX_ASSIGN_OR_RETURN(std::unique_ptr<File> f, fs.Open(path, O_WRONLY | O_CREAT | O_TRUNC, perm));
  // The file is closed even when the write failed; the write error is reported first, otherwise
  // the close result.
  Result<void> written = f->Write(data);
  Result<void> closed = f->Close();
  KX_TRY(written);
  return closed;
}

Result<void> SyncDir(FileSystem& fs, const std::string& dir) {
  KX_ASSIGN_OR_RETURN(std::unique_ptr<File> d, fs.Open(dir, O_RDONLY | O_DIRECTORY, 0));
  Result<void> synced = d->Sync();
  Result<void> closed = d->Close();
  if (!synced) return synced;
  return closed;
}

Result<void> ReplaceFile(FileSystem& fs, const std::string& path, std::string_view data, mode_t perm) {
  const size_t slash = path.rfind('/');
  // The directory whose entry changes: "a/b" gives "a", "/b" gives "/", and "b" gives ".".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::unique_ptr<File> f;
  std::string temp;
  for (;;) {
    uint64_t rnd = 0;
    // Draws a random 16-hex-digit suffix and opens with O_EXCL. If the name already exists,
    // another one is drawn; any other error ends the call.
    CryptoRand().Fill(std::span(reinterpret_cast<uint8_t*>(&rnd), sizeof rnd));
    temp = fmt::format("{}.tmp-{:016x}", path, rnd);
    auto opened = fs.Open(temp, O_WRONLY | O_CREAT | O_EXCL, perm);
    if (opened) {
      f = std::move(*opened);
      break;
    }
    if (!IsExist(opened.error())) return opened.error();
  }
  // Until the rename succeeds, every early return removes the temporary file.
  Cleanup remove_temp([&] { (void)fs.Remove(temp); });
  Result<void> written = f->Write(data);
  // Syncs the data before the rename makes it visible under path.
  if (written) written = f->Sync();
  Result<void> closed = f->Close();
  KX_TRY(written);
  KX_TRY(closed);
  KX_TRY(fs.Rename(temp, path));
  // After the rename the temporary name no longer exists, so the cleanup is cancelled. Syncing the
  // directory then makes the rename itself durable.
  std::move(remove_temp).Cancel();
  return SyncDir(fs, dir);
}

}  // namespace kx
