// The agent's logging set-up.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "loghooks/eventlog.h"

namespace kx::loghooks {

// Installs the bridge logger; then, unless `interactive`, registers the
// event-log hook (source "Kestrix", info and above) and the rotated-file hook
// (all levels, in appdir::Current.Logs/<app_name>), logs "Started file
// logging...", and under the service wrapper (KXTD_SERVICE_INCEPTION set)
// discards the primary logger's own output. Fails when a hook cannot be made.
Result<void> OsLoggingHook(const Context& ctx, bool interactive, const std::string& app_name,
                     std::shared_ptr<EventLogWriter> event_log = HostEventLog());

}  // namespace kx::loghooks
