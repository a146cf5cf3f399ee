/*
 * Simulates the Windows service control manager on top of the host's shared state. Each service is
 * a JSON record in the "services" document, keyed by its lower-cased name, and this file reads and
 * writes it only inside internal::Locked. Start marks a record START_PENDING, spawns its binary
 * detached with the root, service name and account in the environment, and polls until that
 * program calls RunServiceDispatcher and sets "connected". Control appends a numbered command to
 * the record's "controls" list and polls until the dispatcher's poller thread moves it into a
 * ChangeRequests queue for the handler; ScmReporter writes the handler's statuses back. Reap turns
 * a record whose process has died into Stopped, and a record marked for deletion is erased once it
 * is stopped.
 */
#include "lib/winsim/services.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/errorf.h"
#include "base/oserror.h"
#include "base/threads.h"
#include "lib/winsim/codes.h"
#include "lib/winsim/store.h"

// Start copies the caller's environment from here into the service's environment.
extern char** environ;

namespace kx::winsim {

namespace fs = std::filesystem;
using internal::EqualFold;
using internal::json;
using internal::State;

namespace {

// Start waits this long for the spawned program to connect before killing it.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kControlTimeout = std::chrono::seconds(30);
// Interval at which Start, Control and the dispatcher's poller re-read the shared state.
constexpr auto kPoll = std::chrono::milliseconds(20);

// Creates the empty map on first use, so find, insert and erase always have an object to work on.
json& Services(State& st) {
  json& doc = st.Doc("services");
  if (!doc.contains("services")) doc["services"] = json::object();
  return doc["services"];
}

// Case-insensitive because every key is stored through internal::Lower. The pointer refers into
// the locked document, so use it only inside the same Locked callback.
json* Find(State& st, std::string_view name) {
  json& all = Services(st);
  auto it = all.find(internal::Lower(name));
  return it == all.end() ? nullptr : &*it;
}

// Missing fields read as zero, and a record without "status" reads as Stopped.
ServiceStatus StatusOf(const json& s) {
  const json st = s.value("status", json::object());
  ServiceStatus out;
  out.state = st.value("state", SERVICE_STOPPED);
  out.accepts = st.value("accepts", 0u);
  out.win32_exit_code = st.value("win32_exit_code", 0u);
  out.service_exit_code = st.value("service_exit_code", 0u);
  out.checkpoint = st.value("checkpoint", 0u);
  out.wait_hint = st.value("wait_hint", 0u);
  out.pid = st.value("pid", 0u);
  return out;
}

json StatusJson(const ServiceStatus& s) {
  return json{{"state", s.state},           {"accepts", s.accepts},       {"win32_exit_code", s.win32_exit_code},
              {"service_exit_code", s.service_exit_code}, {"checkpoint", s.checkpoint}, {"wait_hint", s.wait_hint},
              {"pid", s.pid}};
}

ServiceConfig ConfigOf(const json& s) {
  ServiceConfig c;
  c.name = s.value("name", "");
  c.display_name = s.value("display_name", "");
  c.binary_path = s.value("binary_path", "");
  c.service_type = s.value("service_type", SERVICE_WIN32_OWN_PROCESS);
  c.start_type = s.value("start_type", SERVICE_DEMAND_START);
  c.error_control = s.value("error_control", SERVICE_ERROR_NORMAL);
  c.account = s.value("account", "");
  c.description = s.value("description", "");
  return c;
}

// kill(pid, 0) checks that the process exists. A zombie still passes that check, so the state
// letter in /proc/<pid>/stat is read. It follows the last ')' because the command name may contain
// parentheses: in "1234 (svc) Z", close is 9 and line[11] is 'Z'. If stat cannot be read, the
// process counts as alive.
bool Alive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return !(close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z');
}

// Erases only a record that is both marked and stopped; a marked running service stays until Reap
// or the dispatcher's exit stops it.
void RemoveIfMarked(State& st, std::string_view name) {
  json* s = Find(st, name);
  if (s && s->value("marked_delete", false) && StatusOf(*s).state == SERVICE_STOPPED)
    Services(st).erase(internal::Lower(name));
}

// A program that died without reporting Stopped counts as stopped.
void Reap(State& st, std::string_view name) {
  // Nothing is done while no pid is recorded yet, which covers the gap between Start's
  // START_PENDING and its pid write. Clearing "controls" drops undelivered commands, so a waiting
  // Control sees its command gone and returns the aborted status.
  json* s = Find(st, name);
  if (!s) return;
  ServiceStatus status = StatusOf(*s);
  if (status.state == SERVICE_STOPPED || status.pid == 0 || Alive(static_cast<pid_t>(status.pid))) return;
  (*s)["status"] = StatusJson(ServiceStatus{SERVICE_STOPPED, 0, ERROR_PROCESS_ABORTED, 0, 0, 0, 0});
  (*s)["connected"] = false;
  (*s)["controls"] = json::array();
  // Reaping may be the moment a service marked for deletion becomes removable.
  RemoveIfMarked(st, name);
}

// Starts argv detached (its own session, reparented away from us) with
// output to `log`; returns its pid, or the exec failure's errno.
Result<pid_t> SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            const std::string& log) {
  // An empty binary path splits to no arguments and fails as if the file were missing.
  if (argv.empty()) return SysError(ERROR_FILE_NOT_FOUND);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  // Both descriptors are opened before forking, so the child only has to dup2 them. O_CLOEXEC
  // keeps these descriptors from reaching the exec'd program, which gets only the dup2'd 0, 1 and
  // 2.
  int logfd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int nullfd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The pipe carries the grandchild's pid and then, only if execve fails, its errno. O_CLOEXEC
  // closes the grandchild's write end on a successful exec, so the parent's second read then
  // returns 0.
  int fds[2];
  if (logfd < 0 || nullfd < 0 || pipe2(fds, O_CLOEXEC) != 0) {
    if (logfd >= 0) close(logfd);
    if (nullfd >= 0) close(nullfd);
    return ErrnoError("winsim: start service", errno);
  }
  // Double fork: the middle process starts a new session and exits at once, so the service is
  // reparented away and never becomes our child to wait for.
  pid_t mid = fork();
  if (mid < 0) {
    close(logfd), close(nullfd), close(fds[0]), close(fds[1]);
    return ErrnoError("winsim: fork", errno);
  }
  if (mid == 0) {
    setsid();
    pid_t child = fork();
    if (child == 0) {
      dup2(nullfd, 0);
      dup2(logfd, 1);
      dup2(logfd, 2);
      sigset_t none;
      sigemptyset(&none);
      // The signal mask survives fork and execve, so the caller thread's blocked signals would
      // otherwise stay blocked in the service.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(cargv[0], cargv.data(), cenv.data());
      int err = errno;
      (void)!write(fds[1], &err, sizeof err);
      // _exit skips atexit handlers and stdio flushing of state copied from the parent.
      _exit(127);
    }
    int32_t p = child;
    (void)!write(fds[1], &p, sizeof p);
    _exit(0);
  }
  // The parent must drop its write end, or the reads below would never see end of file.
  close(fds[1]);
  close(logfd);
  close(nullfd);
  // Reaps only the middle process, which has already written the pid.
  waitpid(mid, nullptr, 0);
  int32_t pid = -1;
  int err = 0;
  ssize_t n = read(fds[0], &pid, sizeof pid);
  // The second read blocks until the grandchild execs (EOF, m is 0) or fails (m is sizeof err).
  ssize_t m = n == sizeof pid ? read(fds[0], &err, sizeof err) : 0;
  close(fds[0]);
  if (n != sizeof pid || pid <= 0) return Errorf("winsim: start service: no process");
  // ENOENT and EACCES map to ERROR_FILE_NOT_FOUND; every other exec errno maps to
  // ERROR_GEN_FAILURE.
  if (m == sizeof err) return SysError(err == ENOENT || err == EACCES ? ERROR_FILE_NOT_FOUND : ERROR_GEN_FAILURE);
  return static_cast<pid_t>(pid);
}

}  // namespace

// Lower-cased, so every spelling of a name shares one log under <root>/services.
std::string ServiceManager::LogPath(std::string_view name) const {
  return (host_.root() / "services" / (internal::Lower(name) + ".log")).string();
}

Result<void> ServiceManager::Create(const ServiceConfig& config) {
  KX_TRY(internal::CheckFault(host_, "CreateService", config.name));
  // Accepts names of 1 to 256 characters with no slash or backslash.
  if (config.name.empty() || config.name.size() > 256 || config.name.find_first_of("/\\") != std::string::npos)
    return SysError(123);  // ERROR_INVALID_NAME
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    // Any existing record blocks creation, including one marked for deletion but still running.
    if (json* s = Find(st, config.name))
      return SysError(s->value("marked_delete", false) ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
    // The key is lower-cased while "name" keeps the caller's spelling, which Open, List and the
    // dispatcher's argv[0] report.
    Services(st)[internal::Lower(config.name)] =
        json{{"name", config.name},           {"display_name", config.display_name},
             {"binary_path", config.binary_path}, {"service_type", config.service_type},
             {"start_type", config.start_type},   {"error_control", config.error_control},
             {"account", config.account},         {"description", config.description},
             {"status", StatusJson({})},          {"controls", json::array()},
             {"failure_actions", json::object()}};
    return Ok();
  });
}

Result<void> ServiceManager::Delete(std::string_view name) {
  KX_TRY(internal::CheckFault(host_, "DeleteService", name));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    // Reaped first so a dead process cannot keep a marked record alive.
    Reap(st, name);
    json* s = Find(st, name);
    if (!s) return SysError(ERROR_SERVICE_DOES_NOT_EXIST);
    if (s->value("marked_delete", false)) return SysError(ERROR_SERVICE_MARKED_FOR_DELETE);
    (*s)["marked_delete"] = true;
    // A stopped service disappears now; a running one when it next stops.
    RemoveIfMarked(st, name);
    return Ok();
  });
}

// Opens the lock read-only (false) and does not reap, so a dead process can still show its last
// reported state.
Result<ServiceConfig> ServiceManager::Open(std::string_view name) const {
  KX_TRY(internal::CheckFault(host_, "OpenService", name));
  ServiceConfig out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    json* s = Find(st, name);
    if (!s) return SysError(ERROR_SERVICE_DOES_NOT_EXIST);
    out = ConfigOf(*s);
    return Ok();
  }));
  return out;
}

Result<std::vector<ServiceConfig>> ServiceManager::List() const {
  std::vector<ServiceConfig> out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    for (const auto& [k, s] : Services(st).items()) out.push_back(ConfigOf(s));
    return Ok();
  }));
  return out;
}

// Only the stored path changes; a running service keeps its process until it is next started.
Result<void> ServiceManager::ChangeBinaryPath(std::string_view name, std::string_view binary_path) {
  KX_TRY(internal::CheckFault(host_, "ChangeServiceConfig", name));
  if (binary_path.empty()) return SysError(ERROR_INVALID_PARAMETER);
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    json* s = Find(st, name);
    if (!s) return SysError(ERROR_SERVICE_DOES_NOT_EXIST);
    if (s->value("marked_delete", false)) return SysError(ERROR_SERVICE_MARKED_FOR_DELETE);
    (*s)["binary_path"] = std::string(binary_path);
    return Ok();
  });
}

Result<void> ServiceManager::Start(std::string_view name, const std::vector<std::string>& args) {
  KX_TRY(internal::CheckFault(host_, "StartService", name));
  std::vector<std::string> argv;
  std::string account;
  // Marking START_PENDING under the same lock as the checks makes a concurrent Start fail with
  // ERROR_SERVICE_ALREADY_RUNNING instead of spawning twice.
  KX_TRY(internal::Locked(host_, true, [&](State& st) -> Result<void> {
    Reap(st, name);
    json* s = Find(st, name);
    if (!s) return SysError(ERROR_SERVICE_DOES_NOT_EXIST);
    if (s->value("marked_delete", false)) return SysError(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (s->value("start_type", SERVICE_DEMAND_START) == SERVICE_DISABLED) return SysError(ERROR_SERVICE_DISABLED);
    if (StatusOf(*s).state != SERVICE_STOPPED) return SysError(ERROR_SERVICE_ALREADY_RUNNING);
    // The first split element is passed to execve as a path; there is no PATH search.
    argv = SplitCommandLine(s->value("binary_path", ""));
    account = s->value("account", "");
    (*s)["status"] = StatusJson(ServiceStatus{SERVICE_START_PENDING});
    (*s)["connected"] = false;
    (*s)["controls"] = json::array();
    (*s)["args"] = args;
    return Ok();
  }));

  // Every KXSIM_ variable of the caller is dropped, so its user, token groups and integrity never
  // pass to the service. Only the root, the service name and KXSIM_USER are set afresh.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("KXSIM_")) continue;
    env.emplace_back(v);
  }
  std::error_code ec;
  // An absolute root lets the service find the same state from any working directory.
  env.push_back(std::string(kRootEnv) + "=" + fs::absolute(host_.root(), ec).string());
  env.push_back(std::string(kServiceNameEnv) + "=" + std::string(name));
  // An empty account runs the service as SYSTEM.
  env.push_back("KXSIM_USER=" + (account.empty() ? std::string("SYSTEM") : account));
  fs::create_directories(host_.root() / "services", ec);

  // Failures of this final write are ignored; the caller gets the original error either way.
  auto set_stopped = [&](uint32_t code) {
    (void)internal::Locked(host_, true, [&](State& st) -> Result<void> {
      if (json* s = Find(st, name)) {
        (*s)["status"] = StatusJson(ServiceStatus{SERVICE_STOPPED, 0, code});
        (*s)["connected"] = false;
      }
      return Ok();
    });
  };
  Result<pid_t> pid = SpawnDetached(argv, env, LogPath(name));
  if (!pid) {
    set_stopped(CodeOf(pid.error()));
    return pid.error();
  }
  // Stored only if the dispatcher has not already reported its own pid, which is the same process.
  KX_TRY(internal::Locked(host_, true, [&](State& st) -> Result<void> {
    if (json* s = Find(st, name))
      if (StatusOf(*s).pid == 0) (*s)["status"]["pid"] = *pid;
    return Ok();
  }));

  // Returns success once the program connects. An exit before connecting, seen through Reap, fails
  // at once with ERROR_SERVICE_REQUEST_TIMEOUT. A record deleted meanwhile gives
  // ERROR_SERVICE_DOES_NOT_EXIST.
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (true) {
    bool connected = false, stopped = false;
    KX_TRY(internal::Locked(host_, true, [&](State& st) -> Result<void> {
      Reap(st, name);
      json* s = Find(st, name);
      if (!s) return SysError(ERROR_SERVICE_DOES_NOT_EXIST);
      connected = s->value("connected", false);
      stopped = StatusOf(*s).state == SERVICE_STOPPED;
      return Ok();
    }));
    if (connected) return Ok();
    if (stopped) return SysError(ERROR_SERVICE_REQUEST_TIMEOUT);
    if (std::chrono::steady_clock::now() > deadline) {
      // After 30 seconds without a connection the process is killed and the record set Stopped.
      kill(*pid, SIGKILL);
      set_stopped(ERROR_SERVICE_REQUEST_TIMEOUT);
      return SysError(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    std::this_thread::sleep_for(kPoll);
  }
}

Result<ServiceStatus> ServiceManager::Control(std::string_view name, uint32_t control) {
  KX_TRY(internal::CheckFault(host_, "ControlService", name));
  uint64_t seq = 0;
  ServiceStatus status;
  KX_TRY(internal::Locked(host_, true, [&](State& st) -> Result<void> {
    Reap(st, name);
    json* s = Find(st, name);
    if (!s) return SysError(ERROR_SERVICE_DOES_NOT_EXIST);
    status = StatusOf(*s);
    // Shutdown and control 0 are rejected before any state check.
    if (control == SERVICE_CONTROL_SHUTDOWN || control == 0) return SysError(ERROR_INVALID_PARAMETER);
    if (status.state == SERVICE_STOPPED) return SysError(ERROR_SERVICE_NOT_ACTIVE);
    // A service that is still starting (not connected) or already stopping cannot take controls.
    if (!s->value("connected", false) || status.state == SERVICE_STOP_PENDING)
      return SysError(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    if (control == SERVICE_CONTROL_STOP && !(status.accepts & SERVICE_ACCEPT_STOP))
      return SysError(ERROR_INVALID_SERVICE_CONTROL);
    if ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
        !(status.accepts & SERVICE_ACCEPT_PAUSE_CONTINUE))
      return SysError(ERROR_INVALID_SERVICE_CONTROL);
    // The counter is shared by all services and starts at 1, so each queued command has a distinct
    // seq to wait on.
    seq = st.Doc("services").value("next_seq", uint64_t{1});
    st.Doc("services")["next_seq"] = seq + 1;
    (*s)["controls"].push_back(json{{"seq", seq}, {"cmd", control}});
    return Ok();
  }));
  // "Delivered" means the dispatcher's poller removed the entry, or Reap or deletion did; it does
  // not mean the handler acted. The returned status is whatever was last reported then. On timeout
  // the command stays queued.
  auto deadline = std::chrono::steady_clock::now() + kControlTimeout;
  while (true) {
    bool delivered = true;
    KX_TRY(internal::Locked(host_, true, [&](State& st) -> Result<void> {
      Reap(st, name);
      json* s = Find(st, name);
      if (!s) return Ok();
      for (const auto& c : s->value("controls", json::array()))
        if (c.value("seq", uint64_t{0}) == seq) delivered = false;
      status = StatusOf(*s);
      return Ok();
    }));
    if (delivered) return status;
    if (std::chrono::steady_clock::now() > deadline) return SysError(ERROR_SERVICE_REQUEST_TIMEOUT);
    std::this_thread::sleep_for(kPoll);
  }
}

Result<ServiceStatus> ServiceManager::Query(std::string_view name) const {
  KX_TRY(internal::CheckFault(host_, "QueryServiceStatus", name));
  ServiceStatus out;
  // Takes the write lock because Reap may rewrite the record.
  KX_TRY(internal::Locked(host_, true, [&](State& st) -> Result<void> {
    Reap(st, name);
    json* s = Find(st, name);
    if (!s) return SysError(ERROR_SERVICE_DOES_NOT_EXIST);
    out = StatusOf(*s);
    return Ok();
  }));
  return out;
}

// Replaces the whole stored set; the record only keeps the values.
Result<void> ServiceManager::SetFailureActions(std::string_view name, const FailureActions& actions) {
  KX_TRY(internal::CheckFault(host_, "ChangeServiceConfig2", name));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    json* s = Find(st, name);
    if (!s) return SysError(ERROR_SERVICE_DOES_NOT_EXIST);
    json list = json::array();
    for (const auto& a : actions.actions) list.push_back(json{{"type", a.type}, {"delay_ms", a.delay_ms}});
    (*s)["failure_actions"] = json{{"reset_period", actions.reset_period}, {"reboot_msg", actions.reboot_msg},
                                   {"command", actions.command}, {"actions", list}};
    return Ok();
  });
}

Result<FailureActions> ServiceManager::GetFailureActions(std::string_view name) const {
  FailureActions out;
  // Absent fields come back as zero or empty.
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    json* s = Find(st, name);
    if (!s) return SysError(ERROR_SERVICE_DOES_NOT_EXIST);
    const json fa = s->value("failure_actions", json::object());
    out.reset_period = fa.value("reset_period", 0u);
    out.reboot_msg = fa.value("reboot_msg", "");
    out.command = fa.value("command", "");
    for (const auto& a : fa.value("actions", json::array()))
      out.actions.push_back(ScAction{a.value("type", 0u), a.value("delay_ms", 0u)});
    return Ok();
  }));
  return out;
}

void ChangeRequests::Push(const ChangeRequest& r) {
  {
    // The lock is released before notifying, so woken waiters do not block on it at once.
    std::lock_guard lock(mu_);
    queue_.push_back(r);
  }
  cv_.notify_all();
}

std::optional<ChangeRequest> ChangeRequests::Next(const Context& ctx) {
  // The callback takes mu_ before notifying, so cancellation cannot fire between the wait's
  // predicate check and its sleep and be missed.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || ctx.Done(); });
  // Queued requests are still handed out after cancellation; nullopt only when the queue is empty
  // and ctx is done.
  if (queue_.empty()) return std::nullopt;
  ChangeRequest r = queue_.front();
  queue_.pop_front();
  return r;
}

namespace {

// Stamps each status with this process's pid, keeps a copy for the poller to attach to change
// requests, and writes it to the shared record; a failed write is ignored.
class ScmReporter final : public StatusReporter {
 public:
  ScmReporter(const Host& host, std::string name) : host_(host), name_(std::move(name)) {}
  void Report(const ServiceStatus& status) override {
    ServiceStatus s = status;
    s.pid = static_cast<uint32_t>(getpid());
    {
      std::lock_guard lock(mu_);
      last_ = s;
    }
    (void)internal::Locked(host_, true, [&](State& st) -> Result<void> {
      if (json* svc = Find(st, name_)) (*svc)["status"] = StatusJson(s);
      return Ok();
    });
  }
  ServiceStatus Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  const Host& host_;
  std::string name_;
  std::mutex mu_;
  ServiceStatus last_{SERVICE_START_PENDING};  // guarded by mu_
};

}  // namespace

Result<void> RunServiceDispatcher(std::string_view name, ServiceHandler& handler, const Host& host) {
  const char* started = std::getenv(kServiceNameEnv);
  // Only a process started by Start for this service (names compared case-insensitively) may
  // connect.
  if (!started || !EqualFold(started, name)) return SysError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  std::vector<std::string> args;
  KX_TRY(internal::Locked(host, true, [&](State& st) -> Result<void> {
    json* s = Find(st, name);
    if (!s) return SysError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    for (const auto& a : s->value("args", json::array())) args.push_back(a.get<std::string>());
    // The handler sees the stored spelling of the name as argv[0], followed by Start's arguments.
    args.insert(args.begin(), s->value("name", std::string(name)));
    (*s)["connected"] = true;
    (*s)["status"] = StatusJson(ServiceStatus{SERVICE_START_PENDING, 0, 0, 0, 0, 0, static_cast<uint32_t>(getpid())});
    return Ok();
  }));

  ScmReporter reporter(host, std::string(name));
  ChangeRequests requests;
  ThreadGroup poller;
  // The poller drains every queued command each round and pairs it with the last status reported.
  poller.Go([&](const Context& stop) {
    while (!stop.Done()) {
      std::vector<uint32_t> cmds;
      (void)internal::Locked(host, true, [&](State& st) -> Result<void> {
        json* s = Find(st, name);
        if (!s) return Ok();
        for (const auto& c : s->value("controls", json::array())) cmds.push_back(c.value("cmd", 0u));
        (*s)["controls"] = json::array();
        return Ok();
      });
      for (uint32_t c : cmds) requests.Push(ChangeRequest{c, reporter.Last()});
      stop.WaitFor(kPoll);
    }
  });
  // The handler runs on this thread; its pair tells whether the code is service-specific.
  auto [specific, code] = handler.Execute(args, requests, reporter);
  poller.Cancel();
  poller.Join();
  ServiceStatus stopped{SERVICE_STOPPED};
  if (specific) {
    // A service-specific code is reported as 1066 with the handler's code in service_exit_code.
    stopped.win32_exit_code = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR
    stopped.service_exit_code = code;
  } else {
    stopped.win32_exit_code = code;
  }
  // Stopped is written even when the handler never reported it, and a record marked for deletion
  // is then erased.
  return internal::Locked(host, true, [&](State& st) -> Result<void> {
    if (json* s = Find(st, name)) {
      (*s)["status"] = StatusJson(stopped);
      (*s)["connected"] = false;
      (*s)["controls"] = json::array();
      RemoveIfMarked(st, name);
    }
    return Ok();
  });
}

namespace {

// Atomic because the signal handler reads it; write() is async-signal-safe, unlike taking a lock.
std::atomic<int> g_signal_fd{-1};

void OnConsoleSignal(int) {
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    char c = 1;
    (void)!write(fd, &c, 1);
  }
}

class ConsoleReporter final : public StatusReporter {
 public:
  void Report(const ServiceStatus& status) override {
    std::lock_guard lock(mu_);
    last_ = status;
  }
  ServiceStatus Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  ServiceStatus last_{SERVICE_START_PENDING};  // guarded by mu_
};

}  // namespace

Result<void> RunInConsole(std::string_view name, ServiceHandler& handler) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("winsim: console runner", errno);
  g_signal_fd.store(fds[1]);
  struct sigaction sa {}, old_int {}, old_term {};
  sa.sa_handler = OnConsoleSignal;
  sigemptyset(&sa.sa_mask);
  // The previous handlers are saved so they can be restored after the handler returns.
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);

  ConsoleReporter reporter;
  ChangeRequests requests;
  ThreadGroup waiter;
  waiter.Go([&](const Context&) {
    char c;
    // Each byte 1 (one per SIGINT or SIGTERM) becomes a stop request; the byte 0 written after
    // Execute ends the thread.
    while (read(fds[0], &c, 1) == 1) {
      if (c == 0) break;  // the handler has returned
      requests.Push(ChangeRequest{SERVICE_CONTROL_STOP, reporter.Last()});
    }
  });
  auto result = handler.Execute({std::string(name)}, requests, reporter);
  (void)result;
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  // Cleared before the pipe is closed, so a late signal never writes to a closed or reused
  // descriptor.
  g_signal_fd.store(-1);
  char zero = 0;
  (void)!write(fds[1], &zero, 1);
  waiter.Join();
  close(fds[0]);
  close(fds[1]);
  return Ok();
}

std::string EscapeArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') out.append(slashes * 2 + 1, '\\');
    else out.append(slashes, '\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::vector<std::string> SplitCommandLine(std::string_view cmd) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < cmd.size()) {
    while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '\t')) ++i;
    if (i >= cmd.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < cmd.size()) {
      char c = cmd[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < cmd.size() && cmd[i] == '\\') ++n, ++i;
        if (i < cmd.size() && cmd[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes, a doubled quote is a literal quote and quoting continues.
        if (quoted && i + 1 < cmd.size() && cmd[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace kx::winsim
