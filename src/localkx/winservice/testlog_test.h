// For the wrapper's tests: a log that keeps its entries, and test children.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "localkx/winservice/log.h"

namespace kx::localkx::winservice::testing {

// One recorded log call; equality compares all three fields, and PrintTo cuts the text to 200
// characters in failure messages.
struct Entry {
  bool error = false;
  uint32_t eid = 0;
  std::string text;
  bool operator==(const Entry&) const = default;
  friend void PrintTo(const Entry& e, std::ostream* os) {
    *os << (e.error ? "error(" : "info(") << e.eid << "): " << e.text.substr(0, 200);
  }
};

// Keeps every entry in memory behind a mutex; All returns a copy, and each add wakes
// WaitForCount's waiters.
class RecordingLog final : public Log {
 public:
  void Info(uint32_t eid, std::string_view text) override { add({false, eid, std::string(text)}); }
  void Error(uint32_t eid, std::string_view text) override { add({true, eid, std::string(text)}); }
  void Close() override {
    MutexLock l(mu_);
    closed_ = true;
  }
  std::vector<Entry> All() {
    MutexLock l(mu_);
    return entries_;
  }
  // Waits up to `d` for at least `n` entries.
  bool WaitForCount(size_t n, std::chrono::milliseconds d = std::chrono::seconds(10)) {
    MutexLock l(mu_);
    // Returns false when `d` passes first; the predicate is checked again on each signal.
    return cv_.WaitFor(mu_, d, [&] {
      mu_.AssertHeld();
      return entries_.size() >= n;
    });
  }

 private:
  void add(Entry e) {
    MutexLock l(mu_);
    // As with the real logs, entries after Close are dropped.
    if (closed_) return;
    entries_.push_back(std::move(e));
    cv_.SignalAll();
  }
  Mutex mu_;
  CondVar cv_;
  std::vector<Entry> entries_ KX_GUARDED_BY(mu_);
  bool closed_ KX_GUARDED_BY(mu_) = false;
};

// A fresh directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kx-winservice-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place with a unique name and creates the directory.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing in a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // An executable shell script `name` in the directory.
  std::string Script(const std::string& name, const std::string& body) const {
    auto p = path_ / name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // chmod makes it executable.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

// Polls `pred` for up to 10 s.
template <typename P>
bool Eventually(P pred) {
  // 1000 polls 10 ms apart give the 10 s, with one last check after.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  // A missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kx::localkx::winservice::testing
