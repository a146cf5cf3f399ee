// The package's debug logger ("sshclient"), made on first use; defined in client.cc.
#pragma once

#include "utils/utils.h"

namespace kx::localkx::sshclient {

const utils::ScopedDebugLogger& dbg();

}  // namespace kx::localkx::sshclient
