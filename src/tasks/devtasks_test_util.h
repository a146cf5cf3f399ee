// For the device tasks' tests: a device record with set JSON, and a recorder
// of the structured log entries.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/log/logger.h"
#include "localkx/device/device.h"

namespace kx::tasks::testing {

// What every record made by FakeDevices::New gathers.
struct FakeDevices {
  // Guards the fields that Gather reads and that the test changes between rounds.
  std::mutex mu;
  std::string json = R"({"hostname":"web-1","uptime":1})";  // guarded by mu
  // The form that the task hashes to detect change.
  std::string stable = R"({"hostname":"web-1","uptime":0})";  // guarded by mu
  // When set, every Gather fails with this error.
  std::optional<Error> gather_error;                          // guarded by mu
  // Counts every Gather call, failed ones included; it is atomic so tests can read it without the
  // lock.
  std::atomic<int> gathers{0};

  void Set(std::string j, std::string s) {
    std::lock_guard l(mu);
    json = std::move(j);
    stable = std::move(s);
  }
  void FailGather(std::optional<Error> e) {
    std::lock_guard l(mu);
    gather_error = std::move(e);
  }

  // Ignores the options; each record points back to this object, so it must outlive every task
  // that uses it.
  auto Factory() {
    return [this](localkx::device::Options) -> std::unique_ptr<localkx::device::Device> {
      return std::make_unique<Record>(this);
    };
  }

  class Record final : public localkx::device::Device {
   public:
    explicit Record(FakeDevices* f) : f_(f) {}
    bool CanAutoEnroll() const override { return false; }
    std::shared_ptr<localkx::device::CloudMetadataReader> CloudMetadata() const override { return nullptr; }
    // Copies the current values at gather time, so a later Set does not alter a record already
    // gathered. Any mode other than server mode fails.
    kx::Result<void> Gather(const Context&, modes::GatherMode mode) override {
      ++f_->gathers;
      std::lock_guard l(f_->mu);
      if (mode != modes::GatherMode::kServer) return Error("not gathered in server mode");
      if (f_->gather_error) return *f_->gather_error;
      json_ = f_->json;
      stable_ = f_->stable;
      return Ok();
    }
    // Empty until a Gather succeeds.
    std::string JSON() const override { return json_; }
    std::string JSONStable() const override { return stable_; }

   private:
    FakeDevices* f_;
    std::string json_, stable_;
  };
};

struct LoggedEntry {
  log::Level level;
  std::string msg;
  log::Fields fields;
};

// Records entries of the standard logger (down to debug) while it lives.
class LogRecorder {
 public:
  // Saves the previous level and lowers it to debug, so debug entries reach the hook too.
  LogRecorder() : hook_(std::make_shared<Hook>()), old_level_(log::StandardLogger().GetLevel()) {
    log::StandardLogger().SetLevel(log::Level::kDebug);
    log::StandardLogger().AddHook(hook_);
  }
  ~LogRecorder() {
    // Removes every hook on the standard logger, not only this one.
    log::StandardLogger().ClearHooks();
    log::StandardLogger().SetLevel(old_level_);
  }
  // Returns copies of the entries whose message matches exactly.
  std::vector<LoggedEntry> With(std::string_view msg) {
    std::lock_guard l(hook_->mu);
    std::vector<LoggedEntry> out;
    for (const auto& e : hook_->entries)
      if (e.msg == msg) out.push_back(e);
    return out;
  }

 private:
  struct Hook final : log::Hook {
    std::vector<log::Level> Levels() const override {
      return {std::begin(log::kAllLevels), std::end(log::kAllLevels)};
    }
    kx::Result<void> Fire(const log::Entry& e) override {
      std::lock_guard l(mu);
      entries.push_back({e.level(), e.message(), e.data()});
      return Ok();
    }
    std::mutex mu;
    std::vector<LoggedEntry> entries;  // guarded by mu
  };
  std::shared_ptr<Hook> hook_;
  log::Level old_level_;
};

}  // namespace kx::tasks::testing
