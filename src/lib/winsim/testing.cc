/*
 * ScopedHost makes a unique temporary directory, saves the old kRootEnv value, points kRootEnv at
 * the directory and resets a host there; its destructor restores or unsets the variable, then
 * deletes the tree.
 */
#include "lib/winsim/testing.h"

#include <cstdlib>
#include <cstring>

namespace kx::winsim {

namespace {

std::filesystem::path MakeTempRoot() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kxsim-test-XXXXXX").string();
  char* dir = mkdtemp(tmpl.data());
  // When mkdtemp fails, the template path is used as the root.
  return dir ? std::filesystem::path(dir) : std::filesystem::path(tmpl);
}

}  // namespace

ScopedHost::ScopedHost(std::string_view language) : host_(MakeTempRoot()) {
  if (const char* prev = std::getenv(kRootEnv)) previous_ = prev;
  setenv(kRootEnv, host_.root().c_str(), 1);
  (void)host_.Reset(language);
}

ScopedHost::~ScopedHost() {
  if (previous_)
    setenv(kRootEnv, previous_->c_str(), 1);
  else
    unsetenv(kRootEnv);
  std::error_code ec;
  std::filesystem::remove_all(host_.root(), ec);
}

}  // namespace kx::winsim
