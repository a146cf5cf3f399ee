#include "base/workingset.h"

#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "base/oserror.h"
#include "base/unique_fd.h"

namespace kx {
namespace {

std::string_view nextField(std::string_view& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(b);
  size_t e = s.find(' ');
  std::string_view f = s.substr(0, e);
  s.remove_prefix(e == std::string_view::npos ? s.size() : e);
  return f;
}

std::optional<uint64_t> number(std::string_view s, int base) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

struct Mapping {
  PageRange range;
  bool candidate = false;  // file-backed and not writable
  bool privatePages = false;
};

// Takes smaps a line at a time, so a whole listing is never held.
class Scanner {
 public:
  explicit Scanner(std::vector<PageRange>& out) : out_(out) {}

  void Line(std::string_view line) {
    std::string_view rest = line;
    std::string_view first = nextField(rest);
    if (first.empty()) return;
    if (first.back() == ':') {  // an attribute of the current mapping
      if (!cur_) return;
      std::optional<uint64_t> kb = number(nextField(rest), 10);
      if (first == "Rss:") {
        if (!kb) cur_->candidate = false;
        else cur_->range.resident = *kb * 1024;
      } else if (first == "Anonymous:" || first == "Locked:") {
        // Unreadable counts are taken as pages that must stay.
        if (!kb || *kb != 0) cur_->privatePages = true;
      }
      return;
    }
    Finish();
    size_t dash = first.find('-');
    std::string_view perms = nextField(rest);
    (void)nextField(rest);  // offset
    (void)nextField(rest);  // device
    (void)nextField(rest);  // inode
    size_t p = rest.find_first_not_of(' ');
    std::string_view path = p == std::string_view::npos ? std::string_view() : rest.substr(p);
    if (dash == std::string_view::npos || perms.size() != 4) return;
    auto b = number(first.substr(0, dash), 16), e = number(first.substr(dash + 1), 16);
    if (!b || !e || *e <= *b) return;
    cur_ = Mapping{};
    cur_->range.begin = *b;
    cur_->range.end = *e;
    cur_->candidate = perms[1] != 'w' && path.starts_with('/');
  }

  void Finish() {
    if (cur_ && cur_->candidate && !cur_->privatePages && cur_->range.resident > 0) out_.push_back(cur_->range);
    cur_.reset();
  }

 private:
  std::vector<PageRange>& out_;
  std::optional<Mapping> cur_;
};

}  // namespace

std::vector<PageRange> TrimmableRanges(std::string_view smaps) {
  std::vector<PageRange> out;
  Scanner sc(out);
  while (!smaps.empty()) {
    size_t nl = smaps.find('\n');
    sc.Line(smaps.substr(0, nl));
    smaps.remove_prefix(nl == std::string_view::npos ? smaps.size() : nl + 1);
  }
  sc.Finish();
  return out;
}

namespace {

struct Segment {
  uintptr_t begin, end;
};

// The read-only load segments of every object the dynamic loader holds.
int collectSegments(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::vector<Segment>*>(data);
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    uintptr_t b = info->dlpi_addr + ph.p_vaddr, e = b + ph.p_memsz;
    out->push_back({b & ~(page - 1), (e + page - 1) & ~(page - 1)});
  }
  return 0;
}

Result<std::vector<PageRange>> listSmaps() {
  std::vector<PageRange> ranges;
  ranges.reserve(256);
  UniqueFd fd(::open("/proc/self/smaps", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", "/proc/self/smaps", errno);
  Scanner sc(ranges);
  char buf[8192];
  size_t have = 0;
  bool skipping = false;  // the rest of a line longer than the buffer
  while (true) {
    ssize_t n = ::read(fd.get(), buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", "/proc/self/smaps", errno);
    have += static_cast<size_t>(n);
    std::string_view data(buf, have);
    size_t used = 0;
    for (size_t nl; (nl = data.find('\n', used)) != std::string_view::npos; used = nl + 1) {
      if (!skipping) sc.Line(data.substr(used, nl - used));
      skipping = false;
    }
    if (n == 0) {
      if (!skipping) sc.Line(data.substr(used));
      break;
    }
    if (used == 0 && have == sizeof buf) {
      skipping = true;
      used = have;
    }
    std::memmove(buf, buf + used, have - used);
    have -= used;
  }
  sc.Finish();
  return ranges;
}

// Runs with the dynamic loader's lock held, so no object is unloaded (and
// its addresses reused) between the listing and the drop.
Result<TrimResult> trimLocked() {
  std::vector<Segment> segments;
  ::dl_iterate_phdr(collectSegments, &segments);  // the lock is recursive
  KX_ASSIGN_OR_RETURN(std::vector<PageRange> ranges, listSmaps());
  TrimResult r;
  for (const PageRange& pr : ranges) {
    bool loaded = std::any_of(segments.begin(), segments.end(),
                              [&](const Segment& s) { return s.begin <= pr.begin && pr.end <= s.end; });
    if (!loaded) continue;
    if (::madvise(reinterpret_cast<void*>(pr.begin), pr.end - pr.begin, MADV_DONTNEED) != 0) continue;
    r.ranges++;
    r.bytes += pr.resident;
  }
  return r;
}

}  // namespace

Result<TrimResult> TrimWorkingSet() {
  std::optional<Result<TrimResult>> r;
  ::dl_iterate_phdr(
      [](dl_phdr_info*, size_t, void* p) {
        static_cast<std::optional<Result<TrimResult>>*>(p)->emplace(trimLocked());
        return 1;  // once is all
      },
      &r);
  ::malloc_trim(0);
  if (!r) return Error("no loaded objects");
  return std::move(*r);
}

IdleTrimmer::IdleTrimmer(Options o) : opts_(std::move(o)) {
  if (!opts_.clock) opts_.clock = &SystemClock();
  Probes& p = opts_.probes;
  if (!p.cpu) {
    p.cpu = [] {
      rusage ru{};
      ::getrusage(RUSAGE_SELF, &ru);
      auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
      return Duration(us(ru.ru_utime) + us(ru.ru_stime));
    };
  }
  if (!p.resident) {
    p.resident = []() -> uint64_t {
      FILE* f = std::fopen("/proc/self/statm", "re");
      if (!f) return 0;
      unsigned long size = 0, res = 0;
      int n = std::fscanf(f, "%lu %lu", &size, &res);
      std::fclose(f);
      return n == 2 ? uint64_t(res) * uint64_t(::sysconf(_SC_PAGESIZE)) : 0;
    };
  }
  if (!p.trim) p.trim = TrimWorkingSet;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = cancel;
  thread_ = std::thread([this, ctx = ctx] { run(ctx); });
}

IdleTrimmer::~IdleTrimmer() {
  cancel_();
  thread_.join();
}

void IdleTrimmer::run(const Context& ctx) {
  Duration lastCpu = opts_.probes.cpu();
  uint64_t base = opts_.probes.resident();
  while (opts_.clock->Sleep(ctx, opts_.period)) {
    Duration cpu = opts_.probes.cpu();
    bool quiet = cpu - lastCpu < opts_.quietCpu;
    lastCpu = cpu;
    if (!quiet || opts_.probes.resident() < base + opts_.growth) continue;
    (void)opts_.probes.trim();
    base = opts_.probes.resident();
    // The trim's own work is not the next period's burst.
    lastCpu = opts_.probes.cpu();
  }
}

}  // namespace kx
