// Login records from the connected interactive sessions of Windows.
#pragma once

#include "utils/logins/logins.h"

namespace kx::utils::logins::win_sessions {

class WinLoginRecordReader final : public LoginRecordReader {
 public:
  // One record per connected session (logon-screen sessions too, with an
  // empty user name), in session order; disconnected sessions are left out.
  Result<std::vector<LoginRecord>> ReadLoginRecords() override;
};

}  // namespace kx::utils::logins::win_sessions
