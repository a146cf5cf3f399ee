// The bridge between the two logging interfaces: entries of the field-typed
// interface are written into the primary logger, so both end in the same
// hooks and output. SetLevel keeps the two levels in step.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "lib/log/logger.h"
#include "lib/log/typed.h"

namespace kx::loghooks {

// field-typed level -> primary level (bridgeLevelMap).
log::Level BridgeLevel(log::typed::Level l);
// primary level -> field-typed level (levelmap); trace gives info.
log::typed::Level TypedLevel(log::Level l);

// The field-typed interface's shared minimum level; debug at start.
log::typed::Level BridgeAtomicLevel();

class LoggerBridgeCore final : public log::typed::Core {
 public:
  LoggerBridgeCore(log::Entry base, std::vector<log::typed::Field> with = {});

  bool Enabled(log::typed::Level l) const override;
  std::shared_ptr<log::typed::Core> With(std::span<const log::typed::Field> fields) const override;
  // Admitted when both the bridge level and the primary logger's level take it.
  log::typed::Checked Check(const log::typed::Entry& entry, log::typed::Checked checked) override;
  // Writes at the mapped primary level; the primary logger still applies its
  // own level. Always Ok.
  Result<void> Write(const log::typed::Entry& entry, std::span<const log::typed::Field> fields) override;
  Result<void> Sync() override { return Ok(); }

 private:
  log::Entry base_;
  std::vector<log::typed::Field> with_;
};

std::shared_ptr<LoggerBridgeCore> NewLoggerBridgeCore(log::Entry base);

// Sets the bridge level to TypedLevel(level) and the primary logger's level.
void SetLevel(log::Level level);

// Installs a field-typed logger over NewLoggerBridgeCore(entry) as the
// process-wide field-typed logger.
void InitBridgeLogging(log::Entry entry);

}  // namespace kx::loghooks
