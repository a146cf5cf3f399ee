// Per-launch folders for .rdp files: each launch gets a fresh 0700 folder
// "kxt-rdp<random>" under one cache folder, and opening the cache removes the
// folders older than the expiry (two minutes unless told).
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kx::localstore::rdpcfm {

inline constexpr Duration kDefaultExpires = std::chrono::minutes(2);

struct Options {
  std::string TopDirectoryPath;
  Duration Expires{};                   // zero: kDefaultExpires
  std::function<SystemTime()> Now;      // null: the wall clock
};

class RdpConfigFileManager {
 public:
  // Creates the cache folder (0700) and sweeps expired launch folders.
  static Result<RdpConfigFileManager> New(const Context& ctx, Options opts);
  // A new, uniquely named launch folder.
  Result<std::string> GetPath(const Context& ctx) const;

 private:
  explicit RdpConfigFileManager(Options o) : opts_(std::move(o)) {}
  Result<void> expunge(const Context& ctx) const;
  Options opts_;
};

}  // namespace kx::localstore::rdpcfm
