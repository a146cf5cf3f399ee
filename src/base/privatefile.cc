/*
 * Opens a writable file only if it is a regular file and not a link, then forces its permission
 * bits to 0600 and puts the descriptor back in blocking mode.
 */
#include "base/privatefile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/errorf.h"
#include "base/oserror.h"

namespace kx {

Result<UniqueFd> OpenPrivateFile(const std::string& path, int flags) {
  // Non-blocking, so a FIFO put in the file's place fails instead of waiting.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | flags, 0600));
  if (!fd) {
    if (errno == ELOOP) return PathError("open", path, errno).Wrap("refusing a symbolic link");
    return PathError("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("{}: not a regular file", path);
  // The mask includes the setuid, setgid and sticky bits, so 04755 also becomes 0600; a file
  // already at exactly 0600 skips the fchmod.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return PathError("chmod", path, errno);
  int fl = ::fcntl(fd.get(), F_GETFL);
  // O_NONBLOCK was needed only for the open itself; clearing it gives callers ordinary blocking
  // writes.
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return PathError("fcntl", path, errno);
  return fd;
}

}  // namespace kx
