// For tests: a fresh simulated host in a temporary directory, selected through
// KXSIM_ROOT for the life of the object (the previous value comes back after).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lib/winsim/host.h"

namespace kx::winsim {

class ScopedHost {
 public:
  explicit ScopedHost(std::string_view language = "en");
  ~ScopedHost();
  ScopedHost(const ScopedHost&) = delete;
  ScopedHost& operator=(const ScopedHost&) = delete;

  const Host& host() const { return host_; }
  const std::filesystem::path& root() const { return host_.root(); }

 private:
  std::optional<std::string> previous_;
  Host host_;
};

}  // namespace kx::winsim
