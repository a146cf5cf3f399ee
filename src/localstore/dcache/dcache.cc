/*
 * Implements the minute-bucket disk cache. New fills in the clock, and init checks Expires,
 * creates the root and removes expired buckets. Set writes an entry into the bucket of the current
 * rounded minute through safefile::WriteFile. Get hashes the name and tries the active buckets
 * from newest to oldest, taking the first readable regular file. The only state the steps share is
 * the bucket names on disk and the clock, so two caches on one root see each other's entries.
 */
#include "localstore/dcache/dcache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "base/unique_fd.h"
#include "cachedhttp/tracing.h"
#include "lib/log/logger.h"
#include "safefile/safefile.h"

namespace kx::localstore::dcache {

namespace {

namespace fs = std::filesystem;

constexpr auto kMinute = std::chrono::minutes(1);

int64_t UnixSeconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A minute at 1700000040 s gives "dc-1700000040".
std::string BucketName(SystemTime minute) { return fmt::format("dc-{}", UnixSeconds(minute)); }

// Inverse of BucketName: "dc-1700000040" gives 1700000040 s. Anything after the prefix that is not
// wholly a decimal integer, such as "dc-x" or "dc-12a", is an error; a leading minus is accepted,
// so "dc--60" parses to -60 s.
Result<SystemTime> parseDirName(const std::string& name) {
  if (!name.starts_with("dc-")) return Error(fmt::format("dcache: invalid directory name: {}", name));
  std::string_view digits = std::string_view(name).substr(3);
  int64_t secs = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
  // from_chars fails on empty input, and p must reach the end, so trailing characters fail too.
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty() || digits[0] == '+') {
    return Error(fmt::format("dcache: invalid directory encoding '{}': {}", name,
                             ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  return SystemTime(std::chrono::seconds(secs));
}

// The whole file, when it is a regular file that can be read.
std::optional<std::string> ReadEntry(const std::string& path) {
  // O_NOFOLLOW makes a symlink at the entry path fail to open, so it reads as a miss.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  UniqueFd f(fd);
  struct stat st;
  // A directory or any other non-regular file at the entry path is a miss, not an error.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried; any other read error drops what was read so
      // far.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, size_t(n));
  }
}

class dcache final : public Cache {
 public:
  explicit dcache(Options opts) : opts_(std::move(opts)) {}

  Result<void> init(const Context& ctx) {
    // Bucket arithmetic steps by whole minutes, so Expires must be one: 90 s is rejected, 120 s
    // passes.
    if (opts_.Expires % kMinute != Duration(0)) return Error("dcache: Expires must be a multiple of One Minute");
    std::error_code ec;
    fs::create_directories(opts_.Path, ec);
    // The mode is set to 0700 every time, also on a root that already existed.
    if (!ec) fs::permissions(opts_.Path, fs::perms::owner_all, ec);
    if (ec) return Error(fmt::format("dcache: Unable to create path '{}': {}", opts_.Path, ec.message()));
    // Opening always sweeps out expired buckets, so init's result is expunge's.
    return expunge(ctx);
  }

  Result<std::string> Get(const Context& ctx, const std::string& name) override {
    cachedhttp::ScopedSpan sctx_span(ctx, "dcache.Get");
    Context sctx = sctx_span.ctx();
    const std::string entry = encodeEntryName(name);
    // Newest bucket first, so a value written in a later minute wins over an older one.
    for (const std::string& bucket : activeCacheDirs()) {
      if (auto v = ReadEntry(opts_.Path + "/" + bucket + "/" + entry)) return std::move(*v);
    }
    // Also returned when a bucket exists but its file can't be opened or read.
    return ErrNotFound;
  }

  Result<void> Set(const Context& ctx, const std::string& name, std::string_view value) override {
    cachedhttp::ScopedSpan sctx_span(ctx, "dcache.Set");
    Context sctx = sctx_span.ctx();
    // minuteOf rounds to the nearest minute: a write at 1700000069 s lands in dc-1700000040, one
    // at 1700000070 s in dc-1700000100.
    const std::string dir = opts_.Path + "/" + BucketName(minuteOf(opts_.Now()));
    const std::string target = dir + "/" + encodeEntryName(name);
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The bucket mode is reset to 0700 on each write; a file sitting at the bucket path makes
    // create_directories fail.
    if (!ec) fs::permissions(dir, fs::perms::owner_all, ec);
    if (ec) return Error(fmt::format("dcache: Unable to create directory for key '{}': {}", target, ec.message()));
    // The new file takes the place of any earlier value for this name in this bucket.
    return safefile::WriteFile(target, value, 0600);
  }

 private:
  Result<void> expunge(const Context& ctx) {
    cachedhttp::ScopedSpan sctx_span(ctx, "dcache.expunge");
    Context sctx = sctx_span.ctx();
    std::vector<std::string> names;
    std::error_code ec;
    // An iteration error ends the scan early with the names found so far; expunge still succeeds.
    for (fs::directory_iterator it(opts_.Path, ec), end; !ec && it != end; it.increment(ec)) {
      std::string n = it->path().filename().string();
      if (n.starts_with("dc-")) names.push_back(std::move(n));
    }
    std::sort(names.begin(), names.end());
    // Buckets before this minute go, but the cut-off's own bucket stays on disk even though Get no
    // longer reads it. Example: at 1700000220 s with Expires 2 min the cut-off is 1700000100, so
    // dc-1700000040 is removed and dc-1700000100 kept.
    const SystemTime cutoff = minuteOf(opts_.Now() - opts_.Expires);
    for (const std::string& n : names) {
      auto t = parseDirName(n);
      if (!t) {
        // Not one of ours: it must not keep every cache on this root from opening.
        log::WithFields({{"path", opts_.Path + "/" + n}, {"error", t.error().Message()}})
            .Debug("dcache: skipping a name that is not a bucket");
        continue;
      }
      // A failed removal is ignored and the sweep goes on; only the name is parsed, so a regular
      // file named like an old bucket is removed too.
      if (*t < cutoff) fs::remove_all(opts_.Path + "/" + n, ec);
    }
    return {};
  }

  // The buckets a Get may read, newest first, from the current minute down to but not including
  // the minute Expires back. With Expires 2 min at 1700000160 s these are dc-1700000160 and
  // dc-1700000100; with Expires 0 the loop never runs and every Get misses.
  std::vector<std::string> activeCacheDirs() const {
    std::vector<std::string> out;
    SystemTime t = minuteOf(opts_.Now());
    const SystemTime end = minuteOf(opts_.Now() - opts_.Expires);
    for (; t > end; t -= kMinute) out.push_back(BucketName(t));
    return out;
  }

  Options opts_;
};

}  // namespace

// Adds half a minute, then floors to a whole minute. 1700000070 s becomes 1700000100 s, and 30 s
// less 1 ns becomes 0.
SystemTime minuteOf(SystemTime t) {
  using std::chrono::nanoseconds;
  const int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  const int64_t minute = 60'000'000'000;
  int64_t shifted = ns + minute / 2;
  int64_t q = shifted / minute;
  // C++ division truncates toward zero, so for times before the epoch the quotient is stepped down
  // once when there is a remainder.
  if (shifted % minute < 0) --q;  // floor
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(nanoseconds(q * minute)));
}

std::string encodeEntryName(std::string_view name) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  std::string out;
  // 16 of the 32 digest bytes, each as two lowercase hex digits: always 32 characters.
  for (int i = 0; i < 16; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

Result<std::shared_ptr<Cache>> New(const Context& ctx, Options opts) {
  cachedhttp::ScopedSpan sctx_span(ctx, "dcache.new");
  Context sctx = sctx_span.ctx();
  // A missing clock becomes the system clock, so the cache's Now is never empty.
  if (!opts.Now) opts.Now = [] { return SystemClock().Now(); };
  auto c = std::make_shared<dcache>(std::move(opts));
  // A bad Expires or a root that can't be created is returned, and no cache is handed out.
  if (auto st = c->init(sctx); !st) return st.error();
  return std::shared_ptr<Cache>(std::move(c));
}

}  // namespace kx::localstore::dcache
