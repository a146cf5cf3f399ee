// Descriptor exhaustion for tests of what fails when a pipe cannot be made.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace kx::testsupport {

// Leaves exactly `free` descriptors that can still be opened: the gaps below
// the highest open one are filled and RLIMIT_NOFILE is lowered for good. Meant
// for a forked test child (a death test), where nothing has to be undone.
inline bool LeaveFreeDescriptors(int free) {
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  rl.rlim_cur = static_cast<rlim_t>(highest) + 1;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
  }
  rl.rlim_cur += static_cast<rlim_t>(free);
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

}  // namespace kx::testsupport
