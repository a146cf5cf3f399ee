// Helpers for tests that need a filled event buffer.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "shconn/shconn.h"

namespace kx::lbuf {

// A window-size record of the given session (24 lines, 80 columns).
shconn::CMShellWinch Winch(uint64_t session);
// Writes `count` window-size records (session = record number) into data file
// 1 of the buffer at `path` and lists it in the index, in one transaction,
// before the buffer is opened.
Result<void> SeedRecords(const std::string& path, int count);

}  // namespace kx::lbuf
