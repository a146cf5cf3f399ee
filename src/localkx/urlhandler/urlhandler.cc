/*
 * Turns a link with the app's custom scheme into URLFields, and from those into a task that opens
 * SSH or RDP. ParseAddress is a small hand-written URL parser that rejects control characters both
 * before and after unescaping. Two forms are read from its result: the classic form, with host
 * "access", path "/ssh" and the fields in the query; and the path form
 * /t/<team>/a/<target>/<method>. Either form is refused if a value could be read as a command-line
 * option. Parse wraps the fields in urlTask, which runs this executable in a terminal for SSH, or
 * launches RDP through the helper services. Any failure is stored in its status and reported to
 * the user.
 */
#include "localkx/urlhandler/urlhandler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/ranges.h>

#include "base/errorf.h"
#include "base/oserror.h"
#include "base/process.h"
#include "base/threads.h"
#include "lib/log/logger.h"
#include "localkx/state/state.h"

namespace kx::localkx::urlhandler {

const Error ErrInvalidScheme = Error::Sentinel("invalid URL Scheme");
const Error ErrInvalidPath = Error::Sentinel("supplied Path was not recognized");
const Error ErrInvalidKestrixURL = Error::Sentinel("Invalid Kestrix URL");

namespace {

// The detail is embedded under the sentinel, so callers can test for the sentinel while the
// message keeps the specific reason.
Error Invalid(std::string_view what) { return ErrInvalidKestrixURL.Embed("Invalid Kestrix URL: " + std::string(what)); }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoding; in a query '+' is a space.
Result<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Needs two hex digits after '%'. For "ab%4" at the end of the input the error quotes "%4";
      // for "%zz1" it quotes the three characters "%zz".
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Errorf("invalid URL escape \"{}\"", bad);
      }
      // High nibble first: "%2F" gives 2<<4|15, which is '/'.
      out.push_back(char(HexVal(s[i + 1]) << 4 | HexVal(s[i + 2])));
      i += 2;
    } else if (query && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// C0 controls, DEL, and C1 controls in their UTF-8 form: a line break or an
// escape sequence has no place in a name that reaches a terminal.
bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Any byte below 0x20, and DEL, is refused, including tab.
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

struct Address {
  std::string scheme;  // lower case
  std::string host;    // with the port when written
  std::string path;    // unescaped
  std::vector<std::pair<std::string, std::string>> query;  // unescaped, in order
};

Result<Address> ParseAddressInner(std::string_view s) {
  // Checked on the raw text first; decoded values are checked again at the end.
  if (HasControl(s)) return Error("invalid control character in URL");
  // The fragment is dropped before anything else is parsed.
  if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  Address a;
  std::string_view rest = s;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      a.scheme = std::string(s.substr(0, i));
      std::transform(a.scheme.begin(), a.scheme.end(), a.scheme.begin(), ::tolower);
      rest = s.substr(i + 1);
    }
    break;
  }
  std::string_view raw_query;
  // The query is split off before the authority is parsed, so a '?' always ends the path.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Anything without a leading slash after the scheme is opaque: no host, no path.
  if (!a.scheme.empty() && !rest.starts_with("/")) rest = {};
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, std::min(slash, authority.size()));
    // Userinfo up to the last '@' is dropped and never kept.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view port;
    if (authority.starts_with("[")) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return Error("missing ']' in host");
      std::string_view after = authority.substr(close + 1);
      if (!after.empty() && !after.starts_with(":")) return Errorf("invalid port \"{}\" after host", after);
      // A bracketed host may be followed only by ":port". "[::1]" gives an empty port, and
      // "[::1]x" is an error.
      port = after.empty() ? after : after.substr(1);
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
    }
    // The port must be all digits but may be empty, so "host:" is accepted. For "a:b" the port "b"
    // fails.
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Errorf("invalid port \":{}\" after host", port);
    }
    // The host keeps its port and is unescaped without turning '+' into a space.
    KX_ASSIGN_OR_RETURN(a.host, Unescape(authority, false));
  }
  KX_ASSIGN_OR_RETURN(a.path, Unescape(rest, false));
  size_t start = 0;
  // Splits the query on '&', with start moving past the end to stop the loop. Empty pairs and
  // pairs containing ';' are skipped. A pair with a bad escape is dropped silently instead of
  // failing the whole URL. A key with no '=' gets an empty value, and repeated keys are all kept
  // in order.
  while (start <= raw_query.size()) {
    size_t amp = raw_query.find('&', start);
    std::string_view pair = raw_query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? raw_query.size() + 1 : amp + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    a.query.emplace_back(std::move(*key), std::move(*value));
  }
  // What the escapes decode to counts, not how they were written.
  bool decoded_control = HasControl(a.host) || HasControl(a.path);
  for (const auto& [k, v] : a.query) decoded_control = decoded_control || HasControl(k) || HasControl(v);
  if (decoded_control) return Error("invalid control character in URL");
  return a;
}

Result<Address> ParseAddress(std::string_view s) {
  auto a = ParseAddressInner(s);
  // The message quotes the whole input in front of the reason.
  if (!a) return a.error().Wrap(fmt::format("parse \"{}\"", s));
  return a;
}

// Every value except "false" and "0" turns debug on, including the empty value from a bare "debug"
// key.
bool DebugValue(const std::string& v) { return v != "false" && v != "0"; }

Result<URLFields> ParseModern(const Address& a) {
  std::vector<std::string> seg;
  size_t start = 0;
  // Empty segments are skipped, so doubled and trailing slashes do not count.
  // "/t/acme/a/web1/ssh/" gives the five segments t, acme, a, web1 and ssh.
  while (start <= a.path.size()) {
    size_t slash = a.path.find('/', start);
    if (slash == std::string::npos) slash = a.path.size();
    if (slash > start) seg.push_back(a.path.substr(start, slash - start));
    start = slash + 1;
  }
  if (seg.size() != 5) return Invalid("Path segment must contain 5 parts");
  if (seg[0] != "t") return Invalid("/t missing");
  if (seg[2] != "a") return Invalid("/t/<team>/a missing");
  if (seg[4] != "ssh" && seg[4] != "rdp") {
    return Invalid("/t/<team>/a/<target>/<method>: method must be one of rdp or ssh");
  }
  URLFields f;
  f.method = seg[4];
  f.team = seg[1];
  f.target = seg[3];
  // The instance comes from the host, including any port.
  f.instance = a.host;
  for (const auto& [k, v] : a.query) {
    if (k == "via") f.bastions.push_back(v);
    // Only "via" and "debug" are read from the query. If debug repeats, the last value wins.
    if (k == "debug") f.debug = DebugValue(v);
  }
  return f;
}

Result<URLFields> ParseClassic(const Address& a) {
  // The path must be exactly "/ssh"; "/ssh/" fails. The method is always ssh, so this form never
  // launches RDP.
  if (a.path != "/ssh") return ErrInvalidPath;
  URLFields f;
  f.method = "ssh";
  for (const auto& [k, v] : a.query) {
    // Keys other than "via" keep the last value given; unknown keys are ignored.
    if (k == "via") f.bastions.push_back(v);
    else if (k == "debug") f.debug = DebugValue(v);
    else if (k == "target") f.target = v;
    else if (k == "team") f.team = v;
    else if (k == "instance") f.instance = v;
  }
  if (f.target.empty()) return Error("URL did not include target");
  return f;
}

// A value that begins with "-" would reach the client's command line as an option.
Result<void> CheckNoOptions(const URLFields& f) {
  auto check = [](std::string_view what, const std::string& v) -> Result<void> {
    if (v.starts_with("-")) return Invalid(fmt::format("{} \"{}\" must not begin with \"-\"", what, v));
    return Ok();
  };
  KX_TRY(check("instance", f.instance));
  KX_TRY(check("team", f.team));
  KX_TRY(check("target", f.target));
  for (const auto& b : f.bastions) KX_TRY(check("via", b));
  return Ok();
}

Result<std::string> SelfExecutable() {
  // readlink writes no terminator and returns the length, so the buffer is cut to that length.
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return ErrnoError("readlink /proc/self/exe", errno);
  buf.resize(size_t(n));
  return buf;
}

// Handler for one parsed link. Init must run before Run, because Run derives its context from the
// one Init stores. status_ fields are written under SMtx.
class urlTask : public Handler {
 public:
  urlTask(tasks::HelperServices* services, URLFields f, bool rdp)
      : services_(services), f_(std::move(f)), rdp_(rdp) {}

  const status::Status& GetStatus() const override { return status_; }
  std::string Name() const override { return status_.Name(); }

  Result<void> Init(const Context& ctx) override {
    ctx_ = ctx;
    std::lock_guard l(status_.SMtx);
    status_.SName = rdp_ ? "rdp_url" : "ssh_url";
    status_.STitle = "Handling URL";
    status_.SAction = "parsing";
    return Ok();
  }

  void Run() override {
    // The body runs on its own thread and cancels the derived context when it finishes. Run
    // returns when either that happens or the parent context is cancelled. Cancelling and then
    // joining means the body never outlives Run, which is what makes the by-reference capture of
    // this object sound.
    auto [ctx, cancel] = WithCancel(ctx_);
    auto entry = log::WithField("s", rdp_ ? "rdp_url" : "ssh_url");
    if (rdp_) entry.Info("rdpURL: Run");
    else entry.Error("sshURL: Run");
    ThreadGroup body;
    body.Go([&, ctx = ctx, cancel = cancel](const Context&) {
      auto r = rdp_ ? RunRDP(ctx) : RunSSH(ctx);
      if (!r) Report(ctx, r.error());
      cancel();
    });
    ctx.Wait();
    cancel();
    body.Join();
  }

 private:
  void Report(const Context& ctx, const kx::Error& err) {
    {
      std::lock_guard l(status_.SMtx);
      // The error is stored in the status under the lock before it is logged or shown.
      status_.SError = err;
    }
    log::WithField("error", err).Error(rdp_ ? "RDP URL Handler failed" : "URL Handler failed");
    // For RDP these two outcomes are recorded and logged but not shown as an error dialog.
    if (rdp_ && (err.Message() == "access request sent" || err.Message() == "action cancelled by user")) return;
    auto r = services_->ModalError(ctx, rdp_ ? "RDP URL error" : "SSH URL error", err.Message());
    if (!r) log::WithField("error", r.error()).Error("Failed to report error to app");
  }

  Result<void> RunSSH(const Context& ctx) {
    log::WithField("target", f_.target).Debug("Running URL Handler Task");
    auto exe = SelfExecutable();
    if (!exe) {
      log::WithField("error", exe.error()).Error("Failed to get kxt executable path");
      return exe.error();
    }
    // Opens a terminal running this same executable with the ssh arguments built from the link.
    auto r = services_->OpenTerminal(ctx, *exe, SSHArguments(f_));
    if (!r) {
      log::WithField("error", r.error()).Error("Failed to open terminal");
      return r;
    }
    log::WithField("target", f_.target).Debug("Finished URL Handler Task");
    return Ok();
  }

  // Each step needs the one before: the loaded state, the team found by name and instance, that
  // team's client, then the config. The first failure is logged and returned, and Report then
  // shows it.
  Result<void> RunRDP(const Context& ctx) {
    log::WithField("target", f_.target).Debug("Running RDP URL Handler Task");
    auto fail = [](std::string_view msg, const kx::Error& e) {
      log::WithField("error", e).Error(msg);
      return e;
    };
    auto state = services_->GetState(ctx);
    if (!state) return fail("GetState failed", state.error());
    auto team = (*state)->Find(f_.team, f_.instance);
    if (!team) return fail("Failed to find account", team.error());
    auto client = services_->TeamClient(ctx, (*team)->ID);
    if (!client) return fail("Failed to get Client", client.error());
    auto config = services_->GetConfig(ctx);
    if (!config) return fail("Failed to get config", config.error());
    tasks::RDPLaunch launch{*client, f_.target, f_.bastions, *config};
    auto r = services_->LaunchRDP(ctx, launch);
    if (!r) {
      std::string bastions;
      // Bastions are joined with spaces and logged inside brackets.
      for (const auto& b : f_.bastions) bastions += (bastions.empty() ? "" : " ") + b;
      log::WithFields({{"error", r.error()}, {"target", f_.target}, {"bastions", "[" + bastions + "]"}, {"conf", "client configuration"}})
          .Error("Failed to execute RDP from URL");
      return r.error();
    }
    log::WithField("target", f_.target).Debug("Finished RDP URL Handler Task");
    return Ok();
  }

  status::Status status_;
  tasks::HelperServices* services_;
  Context ctx_;
  URLFields f_;
  bool rdp_;
};

}  // namespace

Result<URLFields> ParseFields(std::string_view address) {
  KX_ASSIGN_OR_RETURN(Address a, ParseAddress(address));
  // The scheme was lower-cased during parsing, so any capitalisation of the scheme is accepted.
  if (a.scheme != "kestrix") return ErrInvalidScheme;
  // The host "access" selects the classic query form; any other host, including an empty one,
  // selects the path form.
  KX_ASSIGN_OR_RETURN(URLFields f, a.host == "access" ? ParseClassic(a) : ParseModern(a));
  KX_TRY(CheckNoOptions(f));
  return f;
}

Result<std::unique_ptr<Handler>> Parse(tasks::HelperServices* services, std::string_view address) {
  KX_ASSIGN_OR_RETURN(URLFields f, ParseFields(address));
  // Only the path form can set "rdp"; everything else runs as SSH.
  const bool rdp = f.method == "rdp";
  return std::unique_ptr<Handler>(new urlTask(services, std::move(f), rdp));
}

// Empty instance and team are left out, and "--" always comes before the target. For instance
// "x:8443", team "acme", via "b1" and target "web", the result is: ssh --instance x:8443 --team
// acme --via b1 -- web.
std::vector<std::string> SSHArguments(const URLFields& f) {
  std::vector<std::string> args = {"ssh"};
  if (!f.instance.empty()) args.insert(args.end(), {"--instance", f.instance});
  if (!f.team.empty()) args.insert(args.end(), {"--team", f.team});
  for (const auto& b : f.bastions) args.insert(args.end(), {"--via", b});
  args.push_back("--");
  args.push_back(f.target);
  return args;
}

std::string ShellQuote(std::string_view word) {
  if (word.empty()) return "''";
  // Words made only of letters, digits and these punctuation marks are returned unquoted.
  const bool plain = std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    // Inside single quotes a quote cannot be escaped, so it closes the quotes, adds a
    // double-quoted quote and reopens them: it's becomes 'it'"'"'s'.
    if (c == '\'') out += "'\"'\"'";
    else out.push_back(c);
  }
  out += "'";
  return out;
}

// Walks PATH in order and returns the first entry that is a regular file with execute permission,
// or an empty string if there is none. An empty entry means the current directory, and an unset
// PATH is searched as the single entry ".".
std::string LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string_view::npos) colon = dirs.size();
    std::string dir(dirs.substr(start, colon - start));
    start = colon + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

Result<void> OpenTerminal(const Context& ctx, const std::string& executable, const std::vector<std::string>& arguments) {
  // The command is flattened into one shell line, because the first candidate passes it to bash -c
  // and the second to its -e option.
  std::string line = ShellQuote(executable);
  for (const auto& a : arguments) line += " " + ShellQuote(a);
  const std::vector<std::vector<std::string>> candidates = {
      {"gnome-terminal", "-x", "bash", "-c", line + " ; read line"},
      {"konsole", "--hold", "-e", line},
  };
  // Only the first candidate found on PATH is run. A failing terminal does not fall back to the
  // next one.
  for (const auto& argv : candidates) {
    std::string found = LookPath(argv[0]);
    if (found.empty()) continue;
    ProcessOptions opts;
    opts.argv = argv;
    opts.argv[0] = found;
    KX_ASSIGN_OR_RETURN(auto p, Process::Start(ctx, std::move(opts)));
    ExitStatus st = p->Wait();
    // Cancellation of the context is reported ahead of the terminal's exit status.
    KX_TRY(ctx.Check());
    if (!st.Success()) {
      // A signal is reported in preference to the exit code.
      return st.signal ? Errorf("{}: signal: {}", argv[0], st.signal) : Errorf("{}: exit status {}", argv[0], st.code);
    }
    return Ok();
  }
  return Errorf("No Terminal Found. Please install one of: [{}]", fmt::join(kTerminals, " "));
}

void MaybeNotifySend(const Context& ctx, const std::string& title, const std::string& message) {
  std::string found = LookPath("notify-send");
  // Without the notification tool on PATH nothing is shown and nothing is reported.
  if (found.empty()) return;
  ProcessOptions opts;
  opts.argv = {found, "-u", "critical", "-a", "Kestrix", "-i", "network-error", title, message};
  auto p = Process::Start(ctx, std::move(opts));
  // Waits for the notifier to exit. A failure to start it is ignored.
  if (p) (void)(*p)->Wait();
}

}  // namespace kx::localkx::urlhandler
