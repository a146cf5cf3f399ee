/*
 * Launches PuTTY or WinSCP on Windows, with SSH traffic sent through this program's own
 * "proxycommand". prepare rejects option-like names, finds the client's executable under the usual
 * install folders, fetches the target's host key and builds the proxy command line. The two
 * wrappers then turn these into each client's own arguments, and runClient echoes the command,
 * runs it with stdin closed and logs any failure.
 */
#include "localkx/extcmd/extcmd.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "lib/log/logger.h"
#include "lib/ssh/keys.h"
#include "localkx/sshto/wrapper.h"
#include "sshutils/hostkeys.h"

namespace kx::localkx::extcmd {

// Tries Program Files, Program Files (x86), then LOCALAPPDATA\Apps, and returns the first path
// that exists. An unset variable leaves a path relative to the working directory. On failure every
// tried path is listed.
Result<std::string> findpath(const std::vector<std::string>& parts) {
  std::filesystem::path rel;
  for (const auto& p : parts) rel /= p;
  auto base = [](const char* var) {
    const char* v = std::getenv(var);
    return std::filesystem::path(v ? v : "");
  };
  const std::vector<std::filesystem::path> candidates = {base("ProgramFiles") / rel, base("ProgramFiles(x86)") / rel,
                                                         base("LOCALAPPDATA") / "Apps" / rel};
  std::vector<std::string> tried;
  for (const auto& c : candidates) {
    struct stat st;
    if (::stat(c.c_str(), &st) == 0) return c.string();
    tried.push_back(c.string());
  }
  return Error(fmt::format("Failed to find {}.  Tried: {}", parts.empty() ? "" : parts.back(), StringListLiteral(tried)));
}

Result<std::string> proxyKnownHost(const Context& ctx, const std::string& target) {
  KX_ASSIGN_OR_RETURN(auto signer, sshutils::GetProxyCommandHostKey(ctx, target));
  std::string line = signer->Public().AuthorizedKey();
  // The authorized-key text is trimmed of surrounding whitespace, such as a trailing newline. A
  // blank line gives an empty key.
  size_t b = line.find_first_not_of(" \t\r\n"), e = line.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
}

std::string escapeArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool space = arg.find_first_of(" \t") != std::string_view::npos;
  if (!space && arg.find_first_of("\"\\") == std::string_view::npos) return std::string(arg);
  std::string out = space ? "\"" : "";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote are doubled, so they stay backslashes.
  out.append(space ? slashes * 2 : slashes, '\\');
  if (space) out.push_back('"');
  return out;
}

// Arguments go in this order: proxycommand, extra, one "--via" pair per bastion, then target. For
// example exe C:\kx\kx.exe, bastion b1 and target t give C:/kx/kx.exe proxycommand --via b1 t.
std::string proxyCommandLine(const std::string& exe, const std::string& target,
                             const std::vector<std::string>& bastions, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"proxycommand"};
  args.insert(args.end(), extra.begin(), extra.end());
  for (const auto& b : bastions) {
    args.push_back("--via");
    args.push_back(b);
  }
  args.push_back(target);
  // The executable path is not passed through escapeArg. Its backslashes only become forward
  // slashes.
  std::string line = exe;
  for (char& c : line) {
    if (c == '\\') c = '/';
  }
  line += " ";
  for (size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + escapeArg(args[i]);
  return line;
}

std::vector<std::string> puttyArgs(const std::string& hostKey, const std::string& proxyLine, const std::string& target) {
  // The host key pins PuTTY to the key fetched through the proxy.
  return {"-ssh", "-l", "kestrix-user", "-hostkey", hostKey, "-proxycmd", proxyLine, target};
}

std::vector<std::string> winscpArgs(const std::string& hostKey, const std::string& proxyLine, const std::string& target) {
  // A target without a user gets "kestrix@". The session name is repeated for /sessionname.
  const std::string session = target.find('@') != std::string::npos ? target : "kestrix@" + target;
  // The same proxy line goes into both the telnet and the local proxy command settings.
  return {session,       "/newinstance", "/sessionname", session, "/hostkey", hostKey, "/rawsettings", "SshProt=3",
          "ProxyMethod=5", "ProxyTelnetCommand=" + proxyLine, "ProxyLocalCommand=" + proxyLine};
}

namespace {

Result<void> runClient(const Context& ctx, const std::string& exe, const std::vector<std::string>& args,
                       const char* failure, const char* exeField) {
  // The echoed command joins the arguments with spaces and does not quote them, unlike the argv
  // that is actually run.
  std::string shown = "run: &'" + exe + "'";
  for (const auto& a : args) shown += " " + a;
  std::printf("%s\n", shown.c_str());
  std::fflush(stdout);
  ProcessOptions opts;
  opts.argv.push_back(exe);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.in = Stdio::kNull;
  Result<void> r = [&]() -> Result<void> {
    KX_ASSIGN_OR_RETURN(auto proc, Process::Start(ctx, std::move(opts)));
    ExitStatus st = proc->Wait();
    // A signal is reported ahead of the exit code. Either one is logged with the executable under
    // exeField.
    if (st.signal != 0) return Error(fmt::format("signal: {}", st.signal));
    if (st.code != 0) return Error(fmt::format("exit status {}", st.code));
    return Ok();
  }();
  if (!r) {
    log::WithFields({{"error", r.error()}, {exeField, exe}, {"command", StringListLiteral(args)}}).Error(failure);
  }
  return r;
}

struct prepared {
  std::string exe;
  std::string hostKey;
  std::string proxyLine;
};

Result<prepared> prepare(const Context& ctx, const std::vector<std::string>& parts, const std::string& target,
                         const std::vector<std::string>& bastions, const std::vector<std::string>& extra) {
  // Both programs and the proxy command would read such a name as an option.
  auto check = [](std::string_view what, const std::string& name) -> Result<void> {
    // Names are checked before anything is looked up. The host-key fetch and the launch run only
    // for a target and bastions that cannot pass as options.
    if (name.starts_with("-")) return Error(fmt::format("{} {} must not begin with \"-\"", what, Quote(name)));
    return Ok();
  };
  KX_TRY(check("target", target));
  for (const auto& b : bastions) KX_TRY(check("bastion", b));
  prepared p;
  KX_ASSIGN_OR_RETURN(p.exe, findpath(parts));
  KX_ASSIGN_OR_RETURN(std::string self, sshto::ExecutablePath());
  KX_ASSIGN_OR_RETURN(p.hostKey, proxyKnownHost(ctx, target));
  p.proxyLine = proxyCommandLine(self, target, bastions, extra);
  return p;
}

}  // namespace

// Both wrappers share prepare and runClient and differ only in where the client is found and in
// its argument layout.
Result<void> PuTTYCommandWrapper(const Context& ctx, const std::string& target, const std::vector<std::string>& bastions,
                                 const std::vector<std::string>& extra) {
  KX_ASSIGN_OR_RETURN(prepared p, prepare(ctx, {"PuTTY", "putty.exe"}, target, bastions, extra));
  return runClient(ctx, p.exe, puttyArgs(p.hostKey, p.proxyLine, target), "Failed to run PuTTY", "puttyExe");
}

Result<void> WinSCPCommandWrapper(const Context& ctx, const std::string& target,
                                  const std::vector<std::string>& bastions, const std::vector<std::string>& extra) {
  KX_ASSIGN_OR_RETURN(prepared p, prepare(ctx, {"WinSCP", "WinSCP.exe"}, target, bastions, extra));
  return runClient(ctx, p.exe, winscpArgs(p.hostKey, p.proxyLine, target), "Failed to run WinSCP", "winscpExe");
}

}  // namespace kx::localkx::extcmd
