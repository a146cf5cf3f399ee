/*
 * Serves a loopback-only HTTP debug endpoint under /debug/pprof/ that reports on the running
 * process: thread, file-descriptor, heap and status views read from /proc and malloc, a
 * SIGPROF-sampled CPU profile, a per-thread CPU-time trace, the command line and address-to-symbol
 * lookup. Server binds an ephemeral port, registers the handlers and runs the listening loop on
 * its `serving_` worker, which sets a shared flag when the loop ends. The long profile and trace
 * handlers wait on a shared condition variable keyed by a closing generation, so a Server being
 * destroyed first wakes them and then keeps stopping the listener until its loop exits.
 * RunIfFileExists starts a Server from a background thread only when a given path exists, and
 * Handle joins that thread.
 */
#include "debug/server.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <httplib.h>

#include "lib/log/logger.h"

namespace kx::debug {

namespace {

// Base path of the routes; Index strips it to find a profile name, and the returned URL ends with
// it.
constexpr const char* kPrefix = "/debug/pprof/";
constexpr const char* kText = "text/plain; charset=utf-8";

// A file that can't be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names beginning with '.' are skipped, which drops '.' and '..'; an unreadable directory gives an
// empty list, so counts built on it read 0.
std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

// A missing or non-numeric number parameter counts as 0.
int64_t NumberParam(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return 0;
  // A value with trailing characters, e.g. "12abc" with 2 of 5 characters used, or one outside
  // int64 range, where stoll throws, also yields 0.
  try {
    size_t used = 0;
    std::string v = req.get_param_value(name);
    int64_t n = std::stoll(v, &used);
    return used == v.size() ? n : 0;
  } catch (...) {
    return 0;
  }
}

// Falls back to the raw name when demangling fails, e.g. for C symbols that aren't mangled; the
// demangled buffer comes from malloc, hence std::free.
std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

// ---- profiles: what this process can tell about itself.

struct Profile {
  // `count` fills the Count column of the index page; `write` renders the profile body for a given
  // debug level.
  std::function<size_t()> count;
  std::function<std::string(int debug)> write;
};

// One line per task under /proc/self/task with its name; debug 2 or more also appends the kernel
// wait channel.
std::string ThreadsText(int debug) {
  std::string out;
  auto tids = ListDir("/proc/self/task");
  out += fmt::format("threads: {}\n", tids.size());
  for (const auto& tid : tids) {
    std::string dir = "/proc/self/task/" + tid;
    std::string comm = ReadFile(dir + "/comm");
    // comm ends in a newline, which is removed so the name stays inside the brackets.
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out += fmt::format("thread {} [{}]", tid, comm);
    if (debug >= 2) out += fmt::format(" wchan={}", ReadFile(dir + "/wchan"));
    out += "\n";
  }
  return out;
}

const std::map<std::string, Profile>& Profiles() {
  // Allocated once and never freed, so the map stays usable during static destruction; the
  // function-local static makes its first construction thread-safe.
  static const auto* profiles = new std::map<std::string, Profile>{
      {"threads", {[] { return ListDir("/proc/self/task").size(); }, ThreadsText}},
      {"heap",
       {[] { return static_cast<size_t>(mallinfo2().uordblks); },
        [](int debug) {
          // debug 0 gives four mallinfo2 counters; any other level dumps malloc_info's report
          // through an in-memory stream.
          if (debug == 0) {
            struct mallinfo2 mi = mallinfo2();
            return fmt::format("arena {}\ninuse {}\nfree {}\nmmap {}\n", mi.arena, mi.uordblks, mi.fordblks,
                               mi.hblkhd);
          }
          char* buf = nullptr;
          size_t len = 0;
          FILE* f = open_memstream(&buf, &len);
          if (!f) return std::string();
          malloc_info(0, f);
          // fclose finishes the memstream, so `buf` and `len` then hold the final report.
          std::fclose(f);
          std::string out(buf, len);
          std::free(buf);
          return out;
        }}},
      {"fds",
       {[] { return ListDir("/proc/self/fd").size(); },
        [](int) {
          std::string out;
          for (const auto& fd : ListDir("/proc/self/fd")) {
            char target[4096];
            // readlink doesn't NUL-terminate, so only the `n` bytes it returned are used; a
            // failure prints '?'.
            ssize_t n = ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
            out += fmt::format("{} {}\n", fd, n > 0 ? std::string(target, n) : "?");
          }
          return out;
        }}},
      {"memory", {[] { return static_cast<size_t>(1); }, [](int) { return ReadFile("/proc/self/status"); }}},
  };
  return *profiles;
}

void NamedProfile(const std::string& name, const httplib::Request& req, httplib::Response& res) {
  res.set_header("Content-Type", kText);
  int64_t debug = NumberParam(req, "debug");
  auto it = Profiles().find(name);
  if (it == Profiles().end()) {
    res.status = 404;
    res.set_content(fmt::format("Unknown profile: {}\n", name), kText);
    return;
  }
  // Only for heap: gc=1 or more returns free memory to the system with malloc_trim before the
  // numbers are read.
  if (name == "heap" && NumberParam(req, "gc") > 0) malloc_trim(0);
  res.set_content(it->second.write(static_cast<int>(debug)), kText);
}

std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// A non-empty remainder, such as "heap" from /debug/pprof/heap, is served as a named profile;
// otherwise an HTML table lists every profile with its current count, in the map's alphabetical
// order.
void Index(const httplib::Request& req, httplib::Response& res) {
  std::string rest = req.path.size() > std::strlen(kPrefix) ? req.path.substr(std::strlen(kPrefix)) : "";
  if (!rest.empty()) return NamedProfile(rest, req, res);
  std::string rows;
  for (const auto& [name, p] : Profiles()) {
    rows += fmt::format("<tr><td>{}</td><td><a href=\"{}?debug=1\">{}</a></td></tr>\n", p.count(),
                        HtmlEscape(name), HtmlEscape(name));
  }
  std::string page = fmt::format(
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:\n<table>\n<thead><td>Count</td><td>Profile</td></thead>\n{}</table>\n"
      "<a href=\"threads?debug=2\">full thread dump</a>\n<br>\n</body>\n</html>\n",
      rows);
  res.set_content(page, "text/html; charset=utf-8");
}

// ---- CPU profile: SIGPROF sampling of the interrupted program counter.

constexpr size_t kMaxSamples = 1 << 16;
// Set while one CPU profile runs; a second request is refused rather than sharing the timer and
// sample buffer.
std::atomic<bool> g_cpu_busy{false};
// Keeps counting past kMaxSamples; readers clamp it, so samples beyond 65536 are dropped rather
// than written.
std::atomic<size_t> g_nsamples{0};
uintptr_t g_samples[kMaxSamples];

// Runs in signal context, so it does only an atomic increment and a store into the preallocated
// array; on other architectures each sample records 0.
void OnProf(int, siginfo_t*, void* uc) {
  size_t i = g_nsamples.fetch_add(1, std::memory_order_relaxed);
  if (i >= kMaxSamples) return;
#if defined(__x86_64__)
  g_samples[i] = static_cast<uintptr_t>(static_cast<ucontext_t*>(uc)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  g_samples[i] = static_cast<uintptr_t>(static_cast<ucontext_t*>(uc)->uc_mcontext.pc);
#else
  (void)uc;
  g_samples[i] = 0;
#endif
}

// Returns the demangled name of the symbol dladdr finds for `pc`, or an empty string when there is
// none.
std::string SymbolFor(uintptr_t pc) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(pc), &info) && info.dli_sname) return Demangle(info.dli_sname);
  return "";
}

// A closing server cuts sampling waits short, so closing never waits out a
// 30 s profile.
Mutex g_wait_mu;
CondVar g_wait_cv;
// Generation counter; handlers compare it with the value taken when they started.
uint64_t g_closing KX_GUARDED_BY(g_wait_mu) = 0;  // bumped by each closing server

// Increments under the lock before waking every waiter, so a waiter checking the predicate
// afterwards sees the change.
void CloseWaits() {
  {
    MutexLock l(g_wait_mu);
    ++g_closing;
  }
  g_wait_cv.SignalAll();
}

// The closing generation; a handler takes it when it starts, so a close that
// comes before its wait begins still cuts the wait short.
uint64_t ClosingGen() {
  MutexLock l(g_wait_mu);
  return g_closing;
}

// Waits `d`; false when a server started closing since generation `gen`.
bool WaitFor(std::chrono::milliseconds d, uint64_t gen) {
  MutexLock l(g_wait_mu);
  // The predicate guards against spurious wakeups and turns true once a close happens, which
  // WaitFor returns as false.
  return !g_wait_cv.WaitFor(g_wait_mu, d, [&] {
    g_wait_mu.AssertHeld();
    return g_closing != gen;
  });
}

// Zero or negative seconds skip the wait.
void WaitSeconds(int64_t seconds, uint64_t gen) {
  if (seconds > 0) (void)WaitFor(std::chrono::seconds(seconds), gen);
}

// Samples the interrupted program counter at 100 Hz of process CPU time, then returns one line per
// address: count, address, symbol.
void CpuProfile(const httplib::Request& req, httplib::Response& res) {
  // Taken before anything else, so a server close arriving during setup still ends the wait.
  uint64_t gen = ClosingGen();
  int64_t seconds = NumberParam(req, "seconds");
  // 0, which also covers a missing or unparsable value, means 30 seconds; a negative value returns
  // at once with whatever samples arrived.
  if (seconds == 0) seconds = 30;
  bool expected = false;
  if (!g_cpu_busy.compare_exchange_strong(expected, true)) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling: cpu profiling already in use\n", kText);
    return;
  }
  // Reset only after winning the busy flag, so a running profile's samples are never cleared.
  g_nsamples = 0;
  struct sigaction sa = {}, old = {};
  sa.sa_sigaction = OnProf;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPROF, &sa, &old);
  itimerval it = {{0, 10000}, {0, 10000}};  // 100 Hz of process CPU time
  setitimer(ITIMER_PROF, &it, nullptr);
  WaitSeconds(seconds, gen);
  itimerval off = {};
  // The timer is disarmed before the old handler is restored, so no SIGPROF arrives under the
  // previous disposition.
  setitimer(ITIMER_PROF, &off, nullptr);
  sigaction(SIGPROF, &old, nullptr);
  // Example: 30 s at 100 Hz of one busy thread gives about 3000 samples; several busy threads
  // advance process CPU time faster and can reach the 65536 cap.
  size_t n = std::min(g_nsamples.load(), kMaxSamples);
  std::map<uintptr_t, size_t> counts;
  for (size_t i = 0; i < n; ++i) ++counts[g_samples[i]];
  // Cleared only after the samples were counted into `counts`, so the next profile may reset the
  // buffer.
  g_cpu_busy = false;
  std::string out = fmt::format("kx-cpu-profile 1\nperiod 10ms\nsamples {}\n", n);
  for (const auto& [pc, c] : counts) out += fmt::format("{} {:#x} {}\n", c, pc, SymbolFor(pc));
  res.set_content(out, "application/octet-stream");
}

// ---- trace: per-thread CPU times sampled every 10 ms.

std::atomic<bool> g_trace_busy{false};

// Every 10 ms records, per thread, the elapsed microseconds, tid, state and the utime and stime
// tick counts from its stat file, for `seconds` seconds, default 1.
void Trace(const httplib::Request& req, httplib::Response& res) {
  uint64_t gen = ClosingGen();
  int64_t seconds = NumberParam(req, "seconds");
  if (seconds == 0) seconds = 1;
  bool expected = false;
  if (!g_trace_busy.compare_exchange_strong(expected, true)) {
    res.status = 500;
    res.set_content("Could not enable tracing: tracing is already enabled\n", kText);
    return;
  }
  std::string out = "kx-trace 1\n";
  auto start = std::chrono::steady_clock::now();
  // Negative seconds clamp to 0, so the do-while still takes one round of samples.
  auto end = start + std::chrono::seconds(std::max<int64_t>(seconds, 0));
  do {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    for (const auto& tid : ListDir("/proc/self/task")) {
      std::string stat = ReadFile("/proc/self/task/" + tid + "/stat");
      // The thread name in parentheses may hold spaces or ')', so parsing starts after the last
      // ')'; +2 skips it and the following space.
      size_t paren = stat.rfind(')');
      if (paren == std::string::npos) continue;
      std::istringstream in(stat.substr(paren + 2));
      std::string state, skip;
      in >> state;
      // After the state, field 3, ten fields are skipped, leaving fields 14 and 15: utime and
      // stime.
      for (int i = 0; i < 10; ++i) in >> skip;
      std::string utime, stime;
      in >> utime >> stime;
      out += fmt::format("{} {} {} {} {}\n", us, tid, state, utime, stime);
    }
  } while (WaitFor(std::chrono::milliseconds(10), gen) && std::chrono::steady_clock::now() < end);
  g_trace_busy = false;
  res.set_content(out, "application/octet-stream");
}

void Cmdline(const httplib::Request&, httplib::Response& res) {
  std::string c = ReadFile("/proc/self/cmdline");
  // Arguments stay NUL-separated; only the final terminator is dropped.
  if (!c.empty() && c.back() == '\0') c.pop_back();
  res.set_content(c, kText);
}

// Resolves '+'-separated addresses from a POST body or the query string; base 0 accepts hex with
// 0x, e.g. "0x4005d0+0x400610". Words that don't fully parse, are 0, or have no symbol are
// skipped.
void Symbol(const httplib::Request& req, httplib::Response& res) {
  std::string out = "num_symbols: 1\n";
  std::string input;
  if (req.method == "POST") {
    input = req.body;
  } else {
    size_t q = req.target.find('?');
    if (q != std::string::npos) input = req.target.substr(q + 1);
  }
  size_t start = 0;
  // <= lets the word after the last '+', or the whole input when there is none, be parsed; moving
  // start past the end stops the loop.
  while (start <= input.size()) {
    size_t plus = input.find('+', start);
    std::string word = input.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    start = plus == std::string::npos ? input.size() + 1 : plus + 1;
    uint64_t pc = 0;
    try {
      size_t used = 0;
      pc = std::stoull(word, &used, 0);
      if (used != word.size()) pc = 0;
    } catch (...) {
      pc = 0;
    }
    if (pc == 0) continue;
    std::string name = SymbolFor(static_cast<uintptr_t>(pc));
    if (!name.empty()) out += fmt::format("{:#x} {}\n", pc, name);
  }
  res.set_content(out, kText);
}

}  // namespace

// True while a CPU profile request holds the sampler.
bool CpuProfileRunning() { return g_cpu_busy.load(); }

Server::Server() = default;

// Wakes profile and trace waits first so in-flight handlers return and the listener's stop can
// complete.
Server::~Server() {
  CloseWaits();
  MutexLock l(mtx_);
  // A stop() that lands before the listening loop starts is lost, so repeat it
  // until the loop has ended.
  while (s_ && !serving_done_->load()) {
    s_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Joins the serving worker once its loop has ended.
  serving_.Join();
}

bool Server::enabled() const {
  MutexLock l(mtx_);
  return enabled_;
}

// Each call runs enableDebugServer under the lock; enabled_ is set only when it returns a URL.
Result<std::string> Server::toggle() {
  log::Debug("Debug HTTP Server toggle");
  MutexLock l(mtx_);
  log::Info("Enabling Debug HTTP Server");
  auto url = enableDebugServer();
  if (!url) {
    log::WithField("error", url.error()).Error("Enabling Debug HTTP Server failed");
    return url.error();
  }
  log::WithField("url", *url).Info("Enabled Debug HTTP Server");
  enabled_ = true;
  return url;
}

Result<std::string> Server::enableDebugServer() {
  auto s = std::make_unique<httplib::Server>();
  // Port 0 on the loopback address lets the OS pick a free port, which is returned in the URL.
  int port = s->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    Error err("listen tcp 127.0.0.1:0: cannot bind");
    log::WithField("error", err).Error("Failed to listen for the debug HTTP server");
    return err;
  }
  s->Get("/debug/pprof", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/debug/pprof/"); });
  s->Get("/debug/pprof/cmdline", Cmdline);
  s->Get("/debug/pprof/profile", CpuProfile);
  s->Get("/debug/pprof/symbol", Symbol);
  s->Post("/debug/pprof/symbol", Symbol);
  s->Get("/debug/pprof/trace", Trace);
  // The catch-all pattern is registered last so the specific routes above match first.
  s->Get("/debug/pprof/.*", Index);
  httplib::Server* raw = s.get();
  // Reset before the loop starts so the destructor keeps calling stop until this loop reports it
  // has ended.
  serving_done_->store(false);
  // The lambda captures the done-flag pointer by value and sets the flag whether the loop ended
  // normally or failed.
  serving_.Go([raw, done = serving_done_](const Context&) {
    if (!raw->listen_after_bind()) {
      log::WithField("error", Error("serving stopped")).Error("Failed to serve the debug HTTP server");
    }
    done->store(true);
  });
  // Stored after the loop is started; the destructor reads s_ under mtx_, which toggle holds
  // during this call.
  s_ = std::move(s);
  return fmt::format("http://127.0.0.1:{}{}", port, kPrefix);
}

Handle::~Handle() {
  if (check_.joinable()) check_.join();
}

// Blocks until the file check has finished; returns null when the file was absent.
Server* Handle::Wait() {
  if (check_.joinable()) check_.join();
  return server_.get();
}

// The check thread writes through a raw pointer to the Handle; the Handle's destructor joins that
// thread, so the Handle outlives each write.
std::shared_ptr<Handle> RunIfFileExists(const std::string& path) {
  auto h = std::make_shared<Handle>();
  Handle* raw = h.get();
  raw->check_ = std::thread([raw, path] {
    struct stat st;
    // A missing or unreadable path leaves server_ null and starts nothing.
    if (::stat(path.c_str(), &st) != 0) return;
    auto s = std::make_unique<Server>();
    log::WithField("signal", "file exists").Info("We get signal");
    (void)s->toggle();
    raw->server_ = std::move(s);
  });
  return h;
}

}  // namespace kx::debug
