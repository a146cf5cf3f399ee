/*
 * Runs the system ssh program for a destination through a one-entry ssh_config whose ProxyCommand
 * starts this program again in proxy-command mode. SSHCommandWrapper validates every target,
 * locates this program and ssh, and builds the ProxyCommand from words that are shell-quoted and
 * have their "%" doubled. It then prepares the proxy host key, imports the config into the SSH
 * disk store with an expiry, and passes it to ssh with "-F". exec_ssh runs ssh on the inherited
 * streams with a normalized environment in which the last entry of each name wins. Its exit status
 * is mapped to an exit-coded error.
 */
#include "localkx/sshto/wrapper.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "appdir/appdir.h"
#include "base/context.h"
#include "base/process.h"
#include "fieldcheck/fieldcheck.h"
#include "fieldcheck/validators/validators.h"
#include "kxt/cli.h"
#include "lib/log/logger.h"
#include "pkistore/pkistore.h"
#include "sshutils/conf/config.h"
#include "sshutils/hostkeys.h"
#include "sshutils/settings.h"
#include "utils/utils.h"

// The process environment that NormalizedEnv copies entry by entry.
extern char** environ;

namespace kx::localkx::sshto {
namespace {

// These characters are refused even when KXT_ALLOW_INSECURE_USERNAMES relaxes the other username
// rules. The view holds exactly the seven listed characters.
constexpr std::string_view kForbiddenUserChars("#\n\r\t\b%/", 7);
// Expiry given to the imported wrapper config.
constexpr auto kWrapperConfigLifetime = std::chrono::seconds(120);

// [a-z_][\s\\.@a-z0-9_-]* as a whole, \s being tab, line feed, form feed,
// carriage return and space.
bool SecureUsername(std::string_view u) {
  auto lower_or = [](char c, std::string_view extra) {
    return (c >= 'a' && c <= 'z') || extra.find(c) != std::string_view::npos;
  };
  // An empty name fails here, and so does one starting with a digit or uppercase letter: "1alice"
  // and "Alice" fail, "_svc" passes.
  if (u.empty() || !lower_or(u[0], "_")) return false;
  for (char c : u.substr(1)) {
    // After the first character, spaces, backslash, "@", dots and hyphens are allowed, so "john
    // smith" passes and "alice;id" fails at ";".
    if (!lower_or(c, "\t\n\f\r \\.@0123456789_-")) return false;
  }
  return true;
}

// Cache of this program's path: unset until first read, guarded by mu.
struct ExePath {
  std::mutex mu;
  std::optional<Result<std::string>> path;
};
ExePath& Exe() {
  // Allocated once and never freed.
  static ExePath* e = new ExePath;
  return *e;
}

// Resolves the /proc/self/exe link, with the system error text in the message on failure.
Result<std::string> ReadSelfExe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(fmt::format("readlink /proc/self/exe: {}", ec.message()));
  return p.string();
}

bool Exists(const std::string& path) {
  struct stat st;
  // Any stat success counts, including directories and non-executable files.
  return ::stat(path.c_str(), &st) == 0;
}

// The program on PATH, as the system's executable search finds it.
Result<std::string> LookPath(const std::string& name) {
  // An unset PATH is treated as empty.
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  size_t start = 0;
  // The loop runs while start <= size, so an empty PATH or an empty segment is still tried, as "."
  // (the working directory). "/bin::/usr/bin" tries /bin, then ., then /usr/bin.
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string_view dir = dirs.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // Past the last segment, start jumps beyond the end, which ends the loop.
    start = colon == std::string_view::npos ? dirs.size() + 1 : colon + 1;
    std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, name);
    struct stat st;
    // Only a regular file this process may execute is accepted.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
}

// An unset folder leaves the path relative to the working directory.
std::string Join(const std::string& dir, std::string_view rest) {
  return dir.empty() ? std::string(rest) : dir + "/" + std::string(rest);
}

// The current OS user's home directory; empty when it cannot be looked up.
std::string UserHome() {
  // The 16384-byte buffer holds the passwd strings. If the lookup fails or gives no directory,
  // HOME is used, and that may be empty.
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir) return out->pw_dir;
  return Getenv("HOME");
}

// A word of the ProxyCommand: shell-quoted and with "%" doubled, since ssh
// expands "%" tokens there. A line break or NUL would end the file's line.
Result<std::string> ProxyCommandWord(std::string_view role, std::string_view word) {
  // The explicit length 3 keeps the NUL in the set. A view built from the literal alone would stop
  // at it and check only CR and LF.
  if (word.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Error(fmt::format("{} holds a carriage return, line feed or NUL character", role));
  }
  std::string quoted = shellQuote(word);
  std::string out;
  out.reserve(quoted.size());
  // Doubling happens after quoting, so "50%" stays unquoted and becomes "50%%", while "a b%"
  // becomes "'a b%%'".
  for (char c : quoted) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

// The first call reads the path and caches the result, a failure included, so later calls return
// the same value without reading again.
Result<std::string> ExecutablePath() {
  ExePath& e = Exe();
  std::lock_guard<std::mutex> l(e.mu);
  if (!e.path) e.path = ReadSelfExe();
  return *e.path;
}

void SetExecutablePathForTest(std::string path) {
  ExePath& e = Exe();
  std::lock_guard<std::mutex> l(e.mu);
  // Replaces any cached value, successful or not, with the given path.
  e.path = Result<std::string>(std::move(path));
}

std::string shellQuote(std::string_view word) {
  // An empty word becomes '' so it still counts as one shell argument.
  if (word.empty()) return "''";
  bool safe = true;
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    if (!ok) {
      safe = false;
      break;
    }
  }
  // A word made only of letters, digits and "_@%+=:,./-" is returned unchanged.
  if (safe) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Each quote closes the single-quoted run, adds a double-quoted quote and reopens, so it's
      // becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Unlike ProxyCommandWord, "%" is not doubled here, so "%h" and "%p" stay for ssh to expand.
std::string proxyCommandQuote(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += shellQuote(words[i]);
  }
  return out;
}

// The username rules apply only when SplitUserHost reports a user part. They are checked in order:
// empty, forbidden characters, then the stricter pattern unless relaxed. The host must be a server
// id in UUID form, or a host name or IP address.
Result<void> ValidateSSHTarget(std::string_view name, bool allowInsecureUsername) {
  sshutils::UserHost uh = sshutils::SplitUserHost(name);
  if (uh.hasUsername) {
    if (uh.username.empty()) return Error("missing username in ssh target");
    if (uh.username.find_first_of(kForbiddenUserChars) != std::string::npos) {
      return Error("username contains forbidden characters");
    }
    if (!allowInsecureUsername && !SecureUsername(uh.username)) {
      return Error("username contains insecure characters");
    }
  }
  if (uh.hostname.empty()) return Error("missing server in ssh target");
  if (fieldcheck::UUIDStringValidator().ValidateString(uh.hostname)) return Ok();
  if (fieldcheck::validators::HostnameOrIpValidator().Validate(std::any(uh.hostname))) return Ok();
  return Error("not a valid server name");
}

// Candidates are tried in order and the first that exists wins; only existence is checked, unlike
// the PATH search. An unset LOCALAPPDATA or PROGRAMFILES(X86) makes that candidate relative to the
// working directory. Failing to read this program's path only drops the first candidate.
Result<std::string> findSSH() {
  std::vector<std::string> candidates;
  if (auto exe = ExecutablePath(); exe) {
    candidates.push_back(std::filesystem::path(*exe).parent_path().string() + "/msys2-ssh/usr/bin/ssh.exe");
  } else {
    log::WithField("err", exe.error()).Warn("Unable to find kxt executable folder");
  }
  candidates.push_back(Join(Getenv("LOCALAPPDATA"), "Apps/Kestrix/msys2-ssh/usr/bin/ssh.exe"));
  candidates.push_back(Join(Getenv("PROGRAMFILES(X86)"), "Kestrix/msys2-ssh/usr/bin/ssh.exe"));
  for (const auto& c : candidates) {
    if (Exists(c)) return c;
  }
  auto found = LookPath("ssh");
  if (!found) {
    log::WithFields({{"error", found.error()}, {"path", Getenv("PATH")}}).Error("unable to locate ssh client in $PATH");
    return Error(fmt::format("unable to locate ssh client on $PATH: {}", found.error().Message()));
  }
  return found;
}

// The file is not checked for existence, and the call never fails. With no home directory the
// result is "/.ssh/config".
Result<std::string> findSSHConfig() { return UserHome() + "/.ssh/config"; }

// HOME (only when known) and SHELL are appended rather than replaced, so the names may now appear
// twice, and exec_ssh keeps the later one. Only the first entry starting with exactly "PATH="
// gains ":/usr/bin", so "Path=" is untouched, and no PATH is added when none exists.
std::vector<std::string> NormalizedEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  if (std::string home = UserHome(); !home.empty()) env.push_back("HOME=" + home);
  env.push_back("SHELL=/usr/bin/bash");
  for (auto& e : env) {
    if (e.starts_with("PATH=")) {
      e += ":/usr/bin";
      break;
    }
  }
  return env;
}

Result<void> exec_ssh(const std::string& bin, const std::vector<std::string>& args) {
  ProcessOptions opts;
  // args[0] is ignored; `bin` takes its place as the child's argv[0].
  opts.argv.push_back(bin);
  for (size_t i = 1; i < args.size(); ++i) opts.argv.push_back(args[i]);
  // A later entry of a name stands for it, as the appended HOME and SHELL
  // are meant to; the child would otherwise see the first.
  std::vector<std::string> env = NormalizedEnv();
  std::vector<std::string> last;
  // Scanning from the end keeps the last entry of each name, and reversing back restores the
  // original order. [HOME=/a, X=1, HOME=/b] becomes [X=1, HOME=/b]. An entry without "=" is
  // compared by its whole text.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view name = std::string_view(*it).substr(0, it->find('='));
    bool seen = false;
    for (const auto& l : last) {
      if (std::string_view(l).substr(0, l.find('=')) == name) {
        seen = true;
        break;
      }
    }
    if (!seen) last.push_back(*it);
  }
  opts.env = std::vector<std::string>(last.rbegin(), last.rend());
  opts.in = Stdio::kInherit;
  opts.out = Stdio::kInherit;
  opts.err = Stdio::kInherit;
  // Started on a background context, so this waits until ssh exits.
  KX_ASSIGN_OR_RETURN(auto proc, Process::Start(Context::Background(), std::move(opts)));
  ExitStatus st = proc->Wait();
  if (st.Success()) return Ok();
  // A positive exit code is passed through as the error's code. A child ended by a signal reports
  // 255.
  if (st.code > 0) return kxt::NewExitError(fmt::format("exit status {}", st.code), st.code);
  return kxt::NewExitError(fmt::format("signal: {}", st.signal), 255);
}

Result<void> SSHCommandWrapper(const kxt::config::Config& config, const std::string& dest,
                               const std::vector<std::string>& bastions,
                               const std::vector<std::string>& extraParams, const SSHCommandOptions& sco,
                               bool offline) {
  Context ctx = Context::Background();
  // Any value of the variable, even an empty one, relaxes the username check.
  bool allowInsecure = std::getenv("KXT_ALLOW_INSECURE_USERNAMES") != nullptr;
  if (allowInsecure) {
    fmt::print(stderr, "reducing enforcement of username contents as KXT_ALLOW_INSECURE_USERNAMES is set\n");
  }
  // Every target is validated before any path is looked up or any file is written.
  if (auto v = ValidateSSHTarget(dest, allowInsecure); !v) {
    log::WithFields({{"err", v.error()}, {"destination", dest}}).Error("destination is not a valid server name");
    return v;
  }
  for (const auto& b : bastions) {
    if (auto v = ValidateSSHTarget(b, allowInsecure); !v) {
      log::WithFields({{"err", v.error()}, {"destination", b}}).Error("bastion is not a valid server name");
      return v;
    }
  }
  auto exe = ExecutablePath();
  if (!exe) {
    log::WithField("err", exe.error()).Error("Failed to find kxt executable");
    return exe.error();
  }
  auto sshPath = findSSH();
  if (!sshPath) {
    log::WithField("err", sshPath.error()).Error("Failed to find ssh executable");
    return sshPath.error();
  }
  const std::string data = appdir::Current.Data;
  auto store = pkistore::NewSSHDiskStore(data + "/ssh");

  // The Host entry names only the host part; ssh matches Host patterns against the host name, so
  // "alice@web01" uses "Host web01".
  std::string host = sshutils::SplitUserHost(dest).hostname;
  // Every word is checked and quoted before the config is imported, so a bad word leaves nothing
  // on disk. For program /opt/kxt, bastion j1 and destination alice@web01, the result is "/opt/kxt
  // proxycommand --via j1 -- alice@web01"; offline inserts "dm" before "proxycommand".
  KX_ASSIGN_OR_RETURN(std::string proxyCommand, ProxyCommandWord("program path", *exe));
  proxyCommand += offline ? " dm proxycommand" : " proxycommand";
  for (const auto& b : bastions) {
    KX_ASSIGN_OR_RETURN(std::string w, ProxyCommandWord("bastion", b));
    proxyCommand += " --via " + w;
  }
  for (const auto& p : extraParams) {
    KX_ASSIGN_OR_RETURN(std::string w, ProxyCommandWord("extra parameter", p));
    proxyCommand += " " + w;
  }
  KX_ASSIGN_OR_RETURN(std::string destWord, ProxyCommandWord("destination", dest));
  // The destination is placed last, after "--" and every option word.
  proxyCommand += " -- " + destWord;

  auto block = std::make_shared<sshutils::conf::Host>();
  block->Host_ = std::vector<std::string>{host};
  block->ProxyCommand = proxyCommand;
  // Host keys for this entry go to a file in the data folder, kept apart from the user's
  // known_hosts.
  block->UserKnownHostsFile = std::vector<std::string>{data + "/proxycommand_known_hosts"};
  if (config.SSH.AllowRsaSha1Keys.ValueBool()) {
    // "+" appends ssh-rsa to ssh's default algorithm lists rather than replacing them.
    block->HostKeyAlgorithms = std::vector<std::string>{"+ssh-rsa"};
    block->PubkeyAcceptedAlgorithms = std::vector<std::string>{"+ssh-rsa"};
  }
  sshutils::conf::Config file;
  file.hosts.push_back(block);

  // The proxy host key is prepared before the config is written, and a failure stops before ssh
  // runs.
  if (auto hk = sshutils::GetProxyCommandHostKey(ctx, host); !hk) {
    log::WithField("err", hk.error()).Error("Failed to prepare proxycommand host keys");
    return hk.error();
  }
  ZonedTime expires{std::chrono::system_clock::now() + kWrapperConfigLifetime};
  // The store returns an id, and the file's path is looked up by that id for "-F".
  auto id = store->SSHConfigImport(file, "", expires);
  if (!id) {
    log::WithField("err", id.error()).Error("Failed to setup temporary ssh config file");
    return id.error();
  }

  std::vector<std::string> args{*sshPath};
  // Debug output for "ssh" adds ssh's most verbose logging as the first argument.
  if (utils::hasDebug("ssh")) args.push_back("-vvvv");
  args.push_back("-F");
  args.push_back(store->SSHConfigPathById(*id));
  for (const auto& l : sco.LocalPortForwards) {
    args.push_back("-L");
    args.push_back(l);
  }
  for (const auto& r : sco.RemotePortForwards) {
    args.push_back("-R");
    args.push_back(r);
  }
  // A remote command gets "-t" so it runs with a terminal.
  if (!sco.RemoteCmd.empty()) args.push_back("-t");
  // A destination beginning with "-" must never be read as an option.
  args.push_back("--");
  args.push_back(dest);
  if (!sco.RemoteCmd.empty()) args.push_back(sco.RemoteCmd);
  // The wrapper's result is ssh's own outcome.
  return exec_ssh(*sshPath, args);
}

}  // namespace kx::localkx::sshto
