// For tests and benchmarks: real local stores in a temporary directory that
// is removed, with the stores, when this goes; a field-typed logging core that
// keeps what it is given.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/log/typed.h"
#include "localstore/localstore.h"

namespace kx::osedit::testutil {

class TempStores {
 public:
  explicit TempStores(const std::string& tag)
      : dir_(std::filesystem::temp_directory_path() /
             (tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(Serial()++))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~TempStores() {
    stores_.clear();
    std::filesystem::remove_all(dir_);
  }
  TempStores(const TempStores&) = delete;
  TempStores& operator=(const TempStores&) = delete;

  // A fresh, empty store (null when it cannot be opened).
  std::shared_ptr<localstore::LocalStore> New() {
    auto s = localstore::NewEmbeddedLocalStore((dir_ / std::to_string(stores_.size())).string());
    if (!s) return nullptr;
    stores_.push_back(*s);
    return *s;
  }

 private:
  static int& Serial() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  std::vector<std::shared_ptr<localstore::LocalStore>> stores_;
};

// Keeps every entry at every level; derived cores share the record.
class RecordingCore final : public log::typed::Core {
 public:
  struct Record {
    log::typed::Level level;
    std::string message;
    std::vector<log::typed::Field> fields;
    // The text of field `key` ("" when absent; errors as their message).
    std::string Text(std::string_view key) const {
      for (const auto& f : fields)
        if (f.key == key) return f.err ? f.err->Message() : f.str;
      return "";
    }
  };

  bool Enabled(log::typed::Level) const override { return true; }
  std::shared_ptr<log::typed::Core> With(std::span<const log::typed::Field>) const override {
    return std::const_pointer_cast<log::typed::Core>(shared_from_this());
  }
  log::typed::Checked Check(const log::typed::Entry& e, log::typed::Checked c) override {
    return log::typed::AddCore(std::move(c), e, shared_from_this());
  }
  Result<void> Write(const log::typed::Entry& e, std::span<const log::typed::Field> fields) override {
    std::lock_guard l(mu_);
    records_.push_back({e.level, e.message, {fields.begin(), fields.end()}});
    return Ok();
  }
  Result<void> Sync() override { return Ok(); }

  std::vector<Record> Records() const {
    std::lock_guard l(mu_);
    return records_;
  }
  int Count(std::string_view message) const {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& r : records_) n += r.message == message;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace kx::osedit::testutil
