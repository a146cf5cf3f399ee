#include "loghooks/rotatedfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "mkdirperms/mkdirperms.h"
#include "base/oserror.h"

namespace kx::loghooks {

namespace fs = std::filesystem;

std::string LogFileTime(SystemTime t) {
  std::time_t tt = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::string zone;
  if (tm.tm_gmtoff == 0) {
    zone = "Z";
  } else {
    long off = tm.tm_gmtoff;
    zone = fmt::format("{}{:02d}", off < 0 ? '-' : '+', std::abs(off) / 3600);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}_{:02d}_{:02d}{}_00", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

namespace {

// The instant in a name's time part, or nullopt.
std::optional<int64_t> ParseLogFileTime(std::string_view s) {
  auto num = [&](size_t pos, size_t len, int* out) { return ParseDigits(s, pos, len, out); };
  int y, mo, d, h, mi, se, oh = 0;
  if (!num(0, 4, &y) || s.size() < 20 || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' || !num(8, 2, &d) ||
      s[10] != 'T' || !num(11, 2, &h) || s[13] != '_' || !num(14, 2, &mi) || s[16] != '_' || !num(17, 2, &se)) {
    return std::nullopt;
  }
  std::string_view rest = s.substr(19);
  int sign = 0;
  if (!rest.empty() && rest[0] == 'Z') {
    rest.remove_prefix(1);
  } else if (rest.size() >= 3 && (rest[0] == '+' || rest[0] == '-') && num(19 + 1, 2, &oh)) {
    sign = rest[0] == '+' ? 1 : -1;
    rest.remove_prefix(3);
  } else {
    return std::nullopt;
  }
  if (rest != "_00" || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return days * 86400 + h * 3600 + mi * 60 + se - sign * oh * 3600;
}

}  // namespace

Result<std::shared_ptr<RotatedFileLogHook>> NewRotatedFileLogHook(std::vector<log::Level> levels,
                                                                 RotatedLogFileOptions opts) {
  std::shared_ptr<RotatedFileLogHook> h(new RotatedFileLogHook());
  h->ActiveLevels = std::move(levels);
  h->LogDir = opts.LogDir;
  h->FilesToKeep = opts.FilesToKeep == 0 ? 10 : opts.FilesToKeep;
  h->MaxFileSize = opts.MaxFileSize == 0 ? 5000000 : opts.MaxFileSize;
  h->FilePrefix = opts.FilePrefix.empty() ? "logfile-" : opts.FilePrefix;
  h->FileSuffix = opts.FileSuffix.empty() ? ".txt" : opts.FileSuffix;
  h->clock = opts.clock ? opts.clock : &SystemClock();
  KX_TRY(h->init());
  return h;
}

RotatedFileLogHook::~RotatedFileLogHook() = default;

Result<void> RotatedFileLogHook::init() {
  // Log lines can hold what other local users must not read: owner only.
  if (Result<void> s = mkdirperms::MakeDirsWithPerms(LogDir, 0700); !s) {
    log::WithField("err", s.error()).Error("Error creating log directory");
    return s;
  }
  std::lock_guard l(mtx);
  if (Result<void> s = rotateLocked(); !s) {
    log::WithFields({{"err", s.error()}, {"logDir", LogDir}}).Error("Initial log file rotation failed");
    return s;
  }
  return Ok();
}

// Messages raised here while the hook serves an entry reach the primary
// logger on the same thread; it writes them to standard error without
// running the hooks again (see lib/log/logger.h).
Result<bool> RotatedFileLogHook::openLocked() {
  SystemTime now = clock->Now();
  if (LogFile && (written.load() >= MaxFileSize || now - openedAt >= rotateAfter)) {
    ::fsync(LogFile.get());
    LogFile.reset();
    log_path_.clear();
  }
  if (LogFile) return false;
  std::string path = (fs::path(LogDir) / (FilePrefix + LogFileTime(now) + FileSuffix)).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    Error err = PathError("open", path, errno);
    log::WithFields({{"logfile", path}, {"err", err}}).Error("Error creating logfile!");
    return err;
  }
  written.store(0);
  LogFile.reset(fd);
  log_path_ = path;
  openedAt = now;
  return true;
}

Result<void> RotatedFileLogHook::doRotateLocked() {
  std::error_code ec;
  fs::directory_iterator it(LogDir, ec);
  if (ec) {
    Error err = PathError("open", LogDir, ec.value());
    log::WithFields({{"err", err}, {"logDir", LogDir}}).Error("Error listing log directory!");
    return err;
  }
  struct Item {
    std::string name;
    std::optional<int64_t> t;
  };
  std::vector<Item> files;
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    if (name.size() < FilePrefix.size() + FileSuffix.size() || !name.starts_with(FilePrefix) ||
        !name.ends_with(FileSuffix)) {
      continue;
    }
    files.push_back({name, ParseLogFileTime(std::string_view(name).substr(
                               FilePrefix.size(), name.size() - FilePrefix.size() - FileSuffix.size()))});
  }
  // Newest first; a name without a readable time counts as the earliest.
  std::stable_sort(files.begin(), files.end(), [](const Item& a, const Item& b) {
    return a.t.value_or(INT64_MIN) > b.t.value_or(INT64_MIN);
  });
  for (size_t i = static_cast<size_t>(FilesToKeep); i < files.size(); ++i) {
    std::string path = (fs::path(LogDir) / files[i].name).string();
    if (::unlink(path.c_str()) == 0) continue;
    int e = errno;
    if (e == ENOENT || e == EACCES || e == EPERM || e == EBUSY) continue;
    log::WithFields({{"error", PathError("remove", path, e)}, {"logfile", path}})
        .Error("Error cleaning log directory!");
  }
  return Ok();
}

Result<void> RotatedFileLogHook::rotateLocked() {
  KX_ASSIGN_OR_RETURN(bool opened, openLocked());
  if (opened) (void)doRotateLocked();
  return Ok();
}

Result<void> RotatedFileLogHook::AppendLocked(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(LogFile.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      written.fetch_add(off);
      return PathError("write", log_path_, e);
    }
    off += static_cast<size_t>(n);
  }
  written.fetch_add(off);
  return Ok();
}

Result<void> RotatedFileLogHook::Fire(const log::Entry& entry) {
  std::string line = log::FormatText(entry);
  std::lock_guard l(mtx);
  if (Result<void> s = rotateLocked(); !s) {
    std::fprintf(stderr, "unable to rotate log file: %s: &kx::Error{message:%s}\n", s.error().Message().c_str(),
                 Quote(s.error().Message()).c_str());
    return s;
  }
  if (Result<void> s = AppendLocked(line); !s) {
    std::fprintf(stderr, "Unable to wrte to log file: %s\n", s.error().Message().c_str());
  }
  return Ok();
}

Result<size_t> RotatedFileLogHook::Write(std::string_view data) {
  std::lock_guard l(mtx);
  KX_TRY(rotateLocked());
  KX_TRY(AppendLocked(data));
  return data.size();
}

Result<void> RotatedFileLogHook::Sync() {
  std::lock_guard l(mtx);
  if (LogFile && ::fsync(LogFile.get()) != 0) return PathError("sync", log_path_, errno);
  return Ok();
}

Result<void> RotatedFileLogHook::Close() {
  std::lock_guard l(mtx);
  if (!LogFile) return Ok();
  ::fsync(LogFile.get());
  int rc = LogFile.Close();
  int e = errno;
  std::string path = std::move(log_path_);
  log_path_.clear();
  if (rc != 0) return PathError("close", path, e);
  return Ok();
}

std::string RotatedFileLogHook::CurrentPath() {
  std::lock_guard l(mtx);
  return log_path_;
}

}  // namespace kx::loghooks
