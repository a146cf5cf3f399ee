// For tests: the lines the process-wide logger writes while this lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/log/logger.h"

namespace kx::testing {

class LogCapture {
 public:
  LogCapture() {
    // Lines are taken under the mutex because the logger may write from probe threads while the
    // test reads.
    log::StandardLogger().SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Resets output to stderr, whatever output was set before this capture.
  ~LogCapture() { log::StandardLogger().SetOutput(log::StderrOutput()); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(std::string_view needle) {
    int n = 0;
    // Each line counts at most once, however often `needle` appears in it.
    for (const auto& l : Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kx::testing
