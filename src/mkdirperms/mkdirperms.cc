#include "mkdirperms/mkdirperms.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/oserror.h"
#include "lib/log/logger.h"

namespace kx::mkdirperms {

Result<void> MkdirAll(const std::string& path, mode_t perm, mode_t parents_perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", path, ENOTDIR);
  }
  std::filesystem::path p(path);
  auto parent = p.lexically_normal().parent_path();
  if (!parent.empty() && parent != p.lexically_normal() && parent.string() != path) {
    std::string ps = parent.string();
    while (ps.size() > 1 && ps.back() == '/') ps.pop_back();
    if (ps != path) KX_TRY(MkdirAll(ps, parents_perm, parents_perm));
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    int e = errno;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", path, e);
  }
  return Ok();
}

Result<void> MakeDirsWithPerms(const std::string& target, mode_t perm) {
  struct stat before;
  const bool existed = ::stat(target.c_str(), &before) == 0;
  KX_TRY(MkdirAll(target, perm, 0755));
  if (existed && (before.st_mode & 07777 & ~perm) != 0) {
    // Someone opened it up: say so rather than narrow it silently.
    log::WithFields({{"path", target},
                     {"mode", fmt::format("{:04o}", before.st_mode & 07777)},
                     {"narrowed_to", fmt::format("{:04o}", perm)}})
        .Warn("directory found with a wider mode; narrowing it");
  }
  // The umask trimmed the mode at creation, and an existing directory keeps
  // its old one; both must end with exactly `perm`.
  if (::chmod(target.c_str(), perm) != 0) return PathError("chmod", target, errno);
  return Ok();
}

}  // namespace kx::mkdirperms
