#include "localkx/peerchild/peerchild.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/latch.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/text.h"
#include "base/threads.h"
#include "localkx/peersvc/peersvc.h"
#include "localkx/winservice/lines.h"
#include "xsys/xwin/security.h"

namespace kx::localkx::peerchild {
namespace {

namespace typed = log::typed;
using json = nlohmann::json;

// What the child still writes after it ended is read for this long.
constexpr Duration kDrain = std::chrono::seconds(3);

std::optional<typed::Level> ParseLevel(std::string word) {
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  if (word.empty() || word == "info") return typed::Level::kInfo;
  if (word == "debug") return typed::Level::kDebug;
  if (word == "warn") return typed::Level::kWarn;
  if (word == "error") return typed::Level::kError;
  if (word == "dpanic") return typed::Level::kDPanic;
  if (word == "panic") return typed::Level::kPanic;
  if (word == "fatal") return typed::Level::kFatal;
  return std::nullopt;
}

// Text of a value that should be text; anything else in its JSON form.
std::string AsText(const json& v) { return v.is_string() ? v.get<std::string>() : DumpJSON(v); }

typed::Field ToField(const std::string& key, const json& v) {
  if (v.is_string()) return typed::String(key, v.get_ref<const std::string&>());
  if (v.is_boolean()) return typed::Bool(key, v.get<bool>());
  if (v.is_number_unsigned()) return typed::Uint64(key, v.get<uint64_t>());
  if (v.is_number_integer()) return typed::Int64(key, v.get<int64_t>());
  if (v.is_number_float()) return typed::Float64(key, v.get<double>());
  return typed::String(key, DumpJSON(v));
}

}  // namespace

void LogRelay::Line(std::string_view line) {
  json j = ParseJSONOrDiscarded(line);
  if (j.is_null() && !j.is_discarded()) j = json::object();
  if (j.is_discarded() || !j.is_object()) {
    l_.Error("child logger event", {typed::String("raw", line)});
    return;
  }
  std::vector<typed::Field> fields;
  std::string word;
  bool has_word = false;
  if (auto it = j.find("L"); it != j.end()) {
    word = AsText(*it), has_word = true;
    j.erase(it);
  } else if (auto lv = j.find("level"); lv != j.end()) {
    word = AsText(*lv), has_word = true;
  }
  j.erase("level");
  typed::Level level = typed::Level::kInfo;
  if (has_word) {
    if (auto parsed = ParseLevel(word)) level = *parsed;
    else fields.push_back(typed::String("originalLevel", word));
  }
  std::string msg;
  if (auto it = j.find("M"); it != j.end()) {
    msg = AsText(*it);
    j.erase(it);
  } else if (auto m = j.find("msg"); m != j.end()) {
    msg = AsText(*m);
  }
  j.erase("msg");
  if (msg.empty()) msg = "child log";
  if (!l_.core()->Enabled(level)) return;

  typed::Entry entry;
  entry.level = level;
  entry.message = msg;
  entry.time = SystemClock().Now();
  entry.relayed = true;
  for (const char* key : {"time", "T"}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    std::string text = AsText(*it);
    if (Result<ZonedTime> t = ParseRFC3339(text); t && it->is_string()) {
      entry.time = t->time;
      j.erase(it);
    } else if (!timeWarned_) {
      timeWarned_ = true;
      std::string what = std::string("failed to parse timestamp from ") + key +
                         " field - this error is only logged once";
      l_.Error(what, {typed::Err(t ? Error("not a string") : t.error()), typed::String("timestamp", text)});
    }
  }
  j.erase("grpc_log");
  j.erase("N");
  for (const auto& [k, v] : j.items()) fields.push_back(ToField(k, v));
  typed::Checked ce = l_.core()->Check(entry, nullptr);
  if (ce) (void)ce->Write(fields);
}

std::unique_ptr<Proc> Proc::NewWithExe(std::string purpose, const Context& ctx, std::string_view peer_json,
                                       std::string exe, std::vector<std::string> args) {
  std::unique_ptr<Proc> p(new Proc());
  std::tie(p->ctx_, p->cancel_) = WithCancel(ctx);
  p->cmdEnv_ = WithEnvVar(Environ(), peersvc::kPeerInfoEnv, peer_json);
  p->l_ = typed::L().With({typed::String("peerchild", purpose)});
  p->purpose_ = std::move(purpose);
  p->cmdPath_ = std::move(exe);
  p->cmdArgs_ = std::move(args);
  return p;
}

Proc::~Proc() {
  if (cancel_) cancel_();
}

Result<void> Proc::Run(const std::vector<ChildOption>& opts) {
  xsys::sandbox::Command cmd;
  cmd.Options.argv.push_back(cmdPath_);
  cmd.Options.argv.insert(cmd.Options.argv.end(), cmdArgs_.begin(), cmdArgs_.end());
  cmd.Options.env = cmdEnv_;
  cmd.Options.in = Stdio::kPipe;
  cmd.Options.out = Stdio::kPipe;
  cmd.Options.err = Stdio::kPipe;
  // The token made for the child is ours to release on every way out.
  struct TokenRelease {
    xsys::sandbox::Command& c;
    ~TokenRelease() {
      if (c.Attr && c.Attr->Token) (void)xsys::xwin::CloseHandle(c.Attr->Token);
    }
  } release{cmd};
  std::vector<std::string> shown = cmd.Options.argv;
  for (const ChildOption& o : opts) {
    if (Result<void> st = o(cmd); !st) {
      typed::L().Error("Error setting up child options", {typed::Err(st.error())});
      return st;
    }
  }
  auto fail = [&](const char* what, const Error& err) {
    if (!ctx_.Done()) {
      typed::L().Error(what, {typed::String("command_path", cmdPath_), typed::Strings("command_args", shown),
                              typed::Err(err)});
    }
    return Result<void>(err);
  };
  Result<ProcessOptions> po = xsys::sandbox::StartOptions(cmd);
  if (!po) return fail("Error running child process", po.error());
  po->pipe_order = {0, 2, 1};
  auto started = Process::Start(ctx_, std::move(*po));
  if (!started) {
    if (const StdioPipeFailure* p = started.error().As<StdioPipeFailure>()) {
      static constexpr const char* kTexts[3] = {"Error getting stdin for child process",
                                                "Error getting stdout for child process",
                                                "Error getting stderr for child process"};
      typed::L().Error(kTexts[p->stream], {typed::String("command_path", cmdPath_),
                                           typed::Strings("command_args", shown), typed::Err(started.error())});
      return started.error();
    }
    return fail("Error running child process", started.error());
  }
  Process& child = **started;
  Stream* err = child.Stderr();
  Stream* out = child.Stdout();
  Latch relays(2);
  ThreadGroup err_relay;
  err_relay.Go([&](const Context&) {
    LogRelay relay(l_);
    winservice::LineSplitter lines;
    auto sink = [&](std::string_view line) { relay.Line(line); };
    std::string buf(winservice::LineSplitter::kMaxLine, '\0');
    while (true) {
      auto n = err->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
      if (!n || *n == 0) break;
      lines.Feed(std::string_view(buf.data(), *n), sink);
    }
    lines.Finish(sink);
    relays.Done();
  });
  ThreadGroup out_copier;
  out_copier.Go([&](const Context&) {
    FdStream stdout_stream(-1, 1, /*owns=*/false);
    bool failed = false;
    std::string buf(32 * 1024, '\0');
    while (true) {
      auto n = out->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
      if (!n || *n == 0) break;
      // After a failed write the output is dropped, but still read, so the
      // child never blocks on it.
      if (failed) continue;
      if (Result<void> st = static_cast<Stream&>(stdout_stream).Write(std::string_view(buf.data(), *n)); !st) {
        failed = true;
        typed::L().Error("Error writing to stdout", {typed::Err(st.error())});
      }
    }
    relays.Done();
  });
  ExitStatus st = child.Wait();
  if (!ctx_.Done()) relays.WaitFor(kDrain);
  (void)out->Close();
  (void)child.Stdin()->Close();
  (void)err->Close();
  err_relay.Join();
  out_copier.Join();
  if (st.Success()) return Ok();
  Error e = st.code >= 0 ? Error("exit status " + std::to_string(st.code))
                         : Error("signal: " + std::to_string(st.signal));
  return fail("Error running child process", e);
}

ChildOption WithSandbox(xsys::sandbox::SandboxArgs args) {
  return [args = std::move(args)](xsys::sandbox::Command& cmd) -> Result<void> {
    return xsys::sandbox::WindowsSandbox().Setup(cmd, args);
  };
}

WindowsSandboxOption WithFolderInitialized(xsys::xwin::KnownFolder folder) {
  return [folder](xsys::sandbox::Command&, uint64_t token) -> Result<void> {
    if (auto r = xsys::xwin::KnownFolderPathForToken(token, folder); !r) {
      return r.error().Embed("Error getting folder path '" + std::to_string(static_cast<int>(folder)) +
                             "': " + r.error().Message());
    }
    return Ok();
  };
}

ChildOption WithWindowsLocalServiceSandboxOptions(std::vector<WindowsSandboxOption> opts) {
  xsys::sandbox::SandboxArgs args;
  args.Username = "LocalService";
  args.Domain = "NT AUTHORITY";
  args.IntegrityLevel = "S-1-16-4096";
  args.ExtraInitialization = [opts = std::move(opts)](xsys::sandbox::Command& cmd, uint64_t token) -> Result<void> {
    for (const WindowsSandboxOption& o : opts) {
      if (Result<void> st = o(cmd, token); !st) {
        return st.error().Embed("Error in windows sandbox option: " + st.error().Message());
      }
    }
    return Ok();
  };
  return WithSandbox(std::move(args));
}

}  // namespace kx::localkx::peerchild
