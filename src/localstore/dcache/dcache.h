// A disk cache of named byte values that expire a whole number of minutes
// after they were written: one directory per minute ("dc-<unix seconds>"),
// one file per entry named by a hash of its name. No index, no lock: every
// entry is written whole by an atomic rename, so processes may share a root.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kx::localstore::dcache {

inline const Error ErrNotFound = Error::Sentinel("dcache: entry not found");

struct Options {
  std::string Path;                  // root directory
  Duration Expires{0};               // a whole number of minutes
  std::function<SystemTime()> Now;   // none: the system clock
};

class Cache {
 public:
  virtual ~Cache() = default;
  // The newest value written within the last Expires, or ErrNotFound.
  virtual Result<std::string> Get(const Context& ctx, const std::string& name) = 0;
  // Into the current minute's bucket, replacing a value written there before.
  virtual Result<void> Set(const Context& ctx, const std::string& name, std::string_view value) = 0;
};

// Creates the root (0700) and removes the buckets that have expired.
Result<std::shared_ptr<Cache>> New(const Context& ctx, Options opts);

// The entry's file name: the first 16 bytes of SHA-256 of `name`, in hex.
std::string encodeEntryName(std::string_view name);
// `t` rounded to the nearest minute, halfway up.
SystemTime minuteOf(SystemTime t);

}  // namespace kx::localstore::dcache
