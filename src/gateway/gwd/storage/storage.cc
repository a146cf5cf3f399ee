/*
 * Checks a session log file header and returns its format version. The header must be exactly
 * kHeaderSize bytes, start with three fixed bytes, carry a supported version byte at index 3, and
 * have a zero byte at index 4.
 */
#include "gateway/gwd/storage/storage.h"

#include <algorithm>

#include "base/errorf.h"

namespace kx::gateway::gwd::storage {

Result<int> HeaderValid(std::string_view header) {
  if (header.size() != kHeaderSize) return Error("invalid file header length");
  if (header.substr(0, 3) != "ZNA") return Error("invalid header: invalid start of header");
  // The uint8_t cast keeps version bytes above 127 from turning negative.
  const int version = uint8_t(header[3]);
  if (std::find(ValidFileFormatVersions.begin(), ValidFileFormatVersions.end(), version) ==
      ValidFileFormatVersions.end()) {
    return Errorf("invalid header: unsupported file version {}", version);
  }
  if (header[4] != 0) return Error("invalid end of header");
  return version;
}

}  // namespace kx::gateway::gwd::storage
