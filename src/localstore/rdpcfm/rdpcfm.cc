/*
 * Manages the cache folder that holds per-launch .rdp folders. New fills in defaults, creates the
 * folder, narrows it to owner-only access, and sweeps old launch folders once before returning the
 * manager. GetPath then makes each new launch folder under it, using the same options the manager
 * holds.
 */
#include "localstore/rdpcfm/rdpcfm.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/errorf.h"
#include "base/oserror.h"
#include "base/random.h"
#include "base/text.h"
#include "cachedhttp/tracing.h"

namespace kx::localstore::rdpcfm {

namespace fs = std::filesystem;

Result<RdpConfigFileManager> RdpConfigFileManager::New(const Context& ctx, Options opts) {
  // Zero and null options take the defaults, so a caller passing only a path gets a two-minute
  // expiry and the wall clock.
  if (opts.Expires == Duration::zero()) opts.Expires = kDefaultExpires;
  if (!opts.Now) opts.Now = [] { return SystemClock().Now(); };
  std::error_code ec;
  fs::create_directories(opts.TopDirectoryPath, ec);
  if (!ec) {
    // create_directories leaves the mode to the umask; the cache holds user names.
    fs::permissions(opts.TopDirectoryPath, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  if (ec) {
    return Errorf("RdpConfigFileManager: Unable to create path '{}': {}", opts.TopDirectoryPath, ec.message());
  }
  RdpConfigFileManager m(std::move(opts));
  KX_TRY(m.expunge(ctx));
  return m;
}

Result<void> RdpConfigFileManager::expunge(const Context& ctx) const {
  cachedhttp::ScopedSpan span(ctx, "RdpConfigFileManager.expunge");
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(opts_.TopDirectoryPath, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) {
    return Errorf("RdpConfigFileManager: Failed to read disk cache '{}': {}", opts_.TopDirectoryPath, ec.message());
  }
  // Sorting fixes the order of removal. An lstat or remove failure stops the sweep and leaves
  // later entries in place.
  std::sort(entries.begin(), entries.end());
  SystemTime cutoff = opts_.Now() - opts_.Expires;
  for (const fs::path& p : entries) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return PathError("lstat", p.string(), errno);
    // lstat does not follow links, so plain files and symbolic links are both left alone; only
    // real directories are swept.
    if (!S_ISDIR(st.st_mode)) continue;
    SystemTime mtime = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Only strictly older folders are removed. With the two-minute default, a folder last changed
    // three minutes ago goes and one changed one minute ago stays.
    if (!(mtime < cutoff)) continue;
    fs::remove_all(p, ec);
    if (ec) return PathError("remove", p.string(), ec.value());
  }
  return Ok();
}

Result<std::string> RdpConfigFileManager::GetPath(const Context&) const {
  // mkdtemp draws from a weak source; the name comes from the secure one, and
  // mkdir's EEXIST makes it unique.
  for (int attempt = 0;; ++attempt) {
    // Attempts run from 0 to 10, and an existing name retries with fresh random bytes. That makes
    // at most eleven mkdir calls; any other mkdir error returns at once.
    std::string bytes(8, '\0');
    auto r = CryptoRand().TryFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
    if (!r) return r.error().Embed("RdpConfigFileManager: Unable to create directory. Error: " + r.error().Message());
    std::string path = (fs::path(opts_.TopDirectoryPath) / ("kxt-rdp" + HexEncode(bytes))).string();
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    int code = errno;
    Error err = PathError("mkdir", path, code);
    if (code != EEXIST || attempt >= 10) {
      return err.Embed("RdpConfigFileManager: Unable to create directory. Error: " + err.Message());
    }
  }
}

}  // namespace kx::localstore::rdpcfm
