/*
 * Sets up the process-wide standard logger. The bridge logger is always installed, and only
 * non-interactive runs add an event-log hook for info and above plus a rotated-file hook for every
 * level. A hook that cannot be made returns its error at once, so later steps, the file hook
 * included, do not run.
 */
#include "loghooks/setup.h"

#include <cstdlib>
#include <filesystem>

#include "appdir/appdir.h"
#include "loghooks/bridge.h"
#include "loghooks/rotatedfile.h"

namespace kx::loghooks {

Result<void> OsLoggingHook(const Context&, bool interactive, const std::string& app_name,
                     std::shared_ptr<EventLogWriter> event_log) {
  log::Logger& logger = log::StandardLogger();
  InitBridgeLogging(logger.NewEntry());
  if (interactive) return Ok();

  KX_ASSIGN_OR_RETURN(auto ev, NewEventLogHook({log::Level::kPanic, log::Level::kFatal, log::Level::kError,
                                                 log::Level::kWarning, log::Level::kInfo},
                                                "Kestrix", std::move(event_log)));
  logger.AddHook(ev);
  RotatedLogFileOptions opts;
  // Only LogDir is set; the other options stay zero or empty, which the hook reads as its
  // defaults.
  opts.LogDir = (std::filesystem::path(appdir::Current.Logs) / app_name).string();
  KX_ASSIGN_OR_RETURN(auto file, NewRotatedFileLogHook(std::vector<log::Level>(std::begin(log::kAllLevels),
                                                                              std::end(log::kAllLevels)),
                                                       opts));
  logger.AddHook(file);
  logger.WithField("logDir", appdir::New("Kestrix").Logs).Info("Started file logging...");
  if (const char* v = std::getenv("KXTD_SERVICE_INCEPTION"); v && *v) logger.SetOutput(log::DiscardOutput());
  return Ok();
}

}  // namespace kx::loghooks
