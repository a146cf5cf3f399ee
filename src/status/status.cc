/*
 * Getters for Status that each lock SMtx and return one field by value, so a reader gets a whole
 * copy of that field, though two separate calls may see different updates.
 */
#include "status/status.h"

namespace kx::status {

std::string Status::Name() const {
  std::lock_guard lock(SMtx);
  return SName;
}

std::string Status::AccountId() const {
  std::lock_guard lock(SMtx);
  return SAccountId;
}

std::string Status::Title() const {
  std::lock_guard lock(SMtx);
  return STitle;
}

std::string Status::Action() const {
  std::lock_guard lock(SMtx);
  return SAction;
}

std::optional<kx::Error> Status::Error() const {
  std::lock_guard lock(SMtx);
  return SError;
}

}  // namespace kx::status
