// The status record every task embeds (as its first member). Writers set the
// fields directly while holding SMtx; the getters copy one field under it.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace kx::status {

struct Status {
  mutable std::mutex SMtx;
  std::string SName;       // guarded by SMtx
  std::string SAccountId;  // guarded by SMtx
  std::string STitle;      // guarded by SMtx
  std::string SAction;     // guarded by SMtx
  std::optional<kx::Error> SError;  // guarded by SMtx

  std::string Name() const;
  std::string AccountId() const;
  std::string Title() const;
  std::string Action() const;
  std::optional<kx::Error> Error() const;
};

}  // namespace kx::status
