// Handing an idle process's touched pages back to the system.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kx {

struct PageRange {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  uint64_t resident = 0;  // bytes
};

// The mappings of a /proc/<pid>/smaps text whose resident pages can be dropped
// without changing what the process reads: file-backed, not writable, and
// holding no private copy of a page (a read-only range written before it was
// protected, as relocated data is, keeps its pages).
std::vector<PageRange> TrimmableRanges(std::string_view smaps);

struct TrimResult {
  size_t ranges = 0;
  uint64_t bytes = 0;  // resident bytes dropped
};

// Drops this process's trimmable pages (touched again, they come back from the
// file cache) and gives free heap memory back.
Result<TrimResult> TrimWorkingSet();

// Trims once the process goes quiet after a burst of work: every `period` it
// looks at the CPU time used since the last look and the resident size, and
// trims when the CPU stayed under `quietCpu` and the resident size grew by
// `growth` since the last trim. Stops and joins when destroyed.
class IdleTrimmer {
 public:
  struct Probes {
    std::function<Duration()> cpu;        // CPU time used by the process so far
    std::function<uint64_t()> resident;   // resident bytes
    std::function<Result<TrimResult>()> trim;
  };
  struct Options {
    Duration period = std::chrono::seconds(2);
    Duration quietCpu = std::chrono::milliseconds(20);
    uint64_t growth = 2 << 20;
    Clock* clock = nullptr;  // the system clock when null
    Probes probes;           // this process's when left empty
  };

  IdleTrimmer() : IdleTrimmer(Options{}) {}
  explicit IdleTrimmer(Options o);
  ~IdleTrimmer();
  IdleTrimmer(const IdleTrimmer&) = delete;
  IdleTrimmer& operator=(const IdleTrimmer&) = delete;

 private:
  void run(const Context& ctx);

  Options opts_;
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace kx
