// The rotated-file hook: every entry at its levels is appended, as the text
// line, to logfile-<local time>.txt in one directory. A new file starts before
// the next entry once the current one holds MaxFileSize bytes or is 72 hours
// old; the newest FilesToKeep matching files are kept, others never touched.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "lib/log/logger.h"

namespace kx::loghooks {

struct RotatedLogFileOptions {
  std::string LogDir;
  int FilesToKeep = 0;       // 0: 10
  uint64_t MaxFileSize = 0;  // 0: 5000000
  std::string FilePrefix;    // "": "logfile-"
  std::string FileSuffix;    // "": ".txt"
  Clock* clock = nullptr;    // null: the real clock
};

class RotatedFileLogHook final : public log::Hook {
 public:
  ~RotatedFileLogHook() override;

  std::vector<log::Level> Levels() const override { return ActiveLevels; }
  // Rotates when due, then appends the line whatever the level. Write
  // failures are reported on standard error only.
  Result<void> Fire(const log::Entry& entry) override;
  // Rotates when due, then appends the bytes.
  Result<size_t> Write(std::string_view data);
  Result<void> Sync();
  // Closes the current file; the next entry opens a new one.
  Result<void> Close();

  // The current file's path ("" when none is open).
  std::string CurrentPath();

  std::vector<log::Level> ActiveLevels;
  std::string LogDir;
  int FilesToKeep;
  uint64_t MaxFileSize;
  std::string FilePrefix;
  std::string FileSuffix;

 private:
  friend Result<std::shared_ptr<RotatedFileLogHook>> NewRotatedFileLogHook(std::vector<log::Level>,
                                                                           RotatedLogFileOptions);
  RotatedFileLogHook() = default;
  Result<void> init();
  // Both under mtx.
  Result<bool> openLocked();
  Result<void> doRotateLocked();
  Result<void> rotateLocked();
  Result<void> AppendLocked(std::string_view data);

  std::atomic<uint64_t> written{0};
  std::mutex mtx;
  UniqueFd LogFile;           // guarded by mtx
  std::string log_path_;      // guarded by mtx
  SystemTime openedAt{};      // guarded by mtx
  Duration rotateAfter = std::chrono::hours(72);
  Clock* clock = nullptr;
};

Result<std::shared_ptr<RotatedFileLogHook>> NewRotatedFileLogHook(std::vector<log::Level> levels,
                                                                 RotatedLogFileOptions opts);

// "2026-12-13T15_35_12Z_00" / "2026-12-13T15_35_12+01_00" for `t` in local time.
std::string LogFileTime(SystemTime t);

}  // namespace kx::loghooks
