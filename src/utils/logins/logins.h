// Login records: who is logged on since when, read by the account sync tasks.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kx::utils::logins {

struct LoginRecord {
  std::string Username;
  SystemTime LoginTime{};  // UTC; SystemTime{} when unknown
};

class LoginRecordReader {
 public:
  virtual ~LoginRecordReader() = default;
  virtual Result<std::vector<LoginRecord>> ReadLoginRecords() = 0;
};

}  // namespace kx::utils::logins
