// For tests and benchmarks: real local stores in a temporary directory that
// is removed, with the stores, when this goes.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

}  // namespace kx::osedit::testutil
