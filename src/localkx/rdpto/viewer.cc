/*
 * Runs the Windows RDP client for a launch. LocateClient finds mstsc.exe on PATH and Setup makes
 * the client trust the server: either the given fingerprint or the SHA-1 of the certificate's DER
 * goes into the registry. Run then gets a cache directory from RdpConfigFileManager. WriteConfig
 * saves the password in the credential store and writes an exclusive .rdp file there, and runCmd
 * runs the client until it exits. LocateClient and Setup must come first, since Run uses execBin_
 * and setup_; a Cleanup in Run deletes any saved credential however Run returns.
 */
#include "localkx/rdpto/viewer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "appdir/appdir.h"
#include "base/cleanup.h"
#include "base/errorf.h"
#include "base/fs.h"
#include "base/oserror.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "lib/log/logger.h"
#include "localkx/winreg/winreg.h"
#include "localstore/rdpcfm/rdpcfm.h"
#include "xsys/xwin/security.h"

namespace kx::localkx::rdpto {

const Error ErrNoAuthenticationDetailsProvided = Error::Sentinel(
    "ZNA did not provide authentication material for the RDP connection (no certificate or fingerprint)");

namespace {

constexpr const char* kClientProgram = "mstsc.exe";

// Returns the raw digest bytes, n of them (20 for SHA-1), not hex text.
std::string sha1(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// A line break would add settings of the caller's choosing to the file.
Result<void> checkSetting(std::string_view key, std::string_view value) {
  // The explicit length 3 makes the set include NUL; built from the plain literal, it would stop
  // at the \0.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Errorf("invalid character in RDP setting {}", key);
  }
  return Ok();
}

// Decimal only: "720" gives 720, "4294967296" gives out of range, and "", "+5", "-5" or "12a" give
// invalid syntax. The range check comes first, so an oversized number is never reported as bad
// syntax.
Result<uint32_t> parseUint32(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec == std::errc::result_out_of_range) return Errorf("strconv.ParseUint: parsing \"{}\": value out of range", s);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || s[0] == '+' || s[0] == '-') {
    return Errorf("strconv.ParseUint: parsing \"{}\": invalid syntax", s);
  }
  return v;
}

// Tries each ':'-separated PATH entry in order, and the first regular file with execute permission
// wins. An empty entry or an unset PATH means ".", so "/usr/bin::/bin" tries /usr/bin/x, ./x, then
// /bin/x.
Result<std::string> lookPath(const std::string& file) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + file;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Errorf("exec: \"{}\": executable file not found in $PATH", file);
}

}  // namespace

// Levels 1 to 4 map to 0 to 3, so promptUser (3) is written as 2; unset or any other value gives
// none, and no line is added.
std::optional<int> configValue(mstscAuthenticationLevel level) {
  int v = static_cast<int>(level);
  if (v >= 1 && v <= 4) return v - 1;
  return std::nullopt;
}

// The letter for the middle field of a .rdp line.
std::string String(rdpConfType t) {
  switch (t) {
    case rdpConfType::rdp_conf_int: return "i";
    case rdpConfType::rdp_conf_string: return "s";
    case rdpConfType::rdp_conf_binary: return "b";
  }
  return "";
}

void rdpconf::AddAuthenticationLevel(mstscAuthenticationLevel level) {
  if (auto v = configValue(level)) Add("authentication level", rdpConfType::rdp_conf_int, std::to_string(*v));
}

void rdpconf::AddDesktopResolution(uint32_t width, uint32_t height) {
  Add("desktopwidth", rdpConfType::rdp_conf_int, std::to_string(width));
  Add("desktopheight", rdpConfType::rdp_conf_int, std::to_string(height));
}

void rdpconf::AddWindowPosition(uint32_t width, uint32_t height) {
  uint32_t w = width + 120u, h = height + 120u;  // wraps like the unsigned sums it stands for
  // For 1280x720 this writes "0,1,30,30,1400,840".
  Add("winposstr", rdpConfType::rdp_conf_string, fmt::format("0,{},{},{},{},{}", 1, 30, 30, w, h));
}

// Lines come out in the order they were added, each "key:type:value" ending in CRLF, e.g. "screen
// mode id:i:1\r\n".
std::string rdpconf::Bytes() const {
  std::string out;
  for (const rdpConfLine& l : lines_) out += l.Key + ":" + String(l.Type) + ":" + l.Value + "\r\n";
  return out;
}

// For example "web-01.corp" gives "web_01_corp.rdp" and "a--b" gives "a_b.rdp"; an empty host
// gives ".rdp".
std::string rdpFileName(const std::string& hostname) {
  std::string out;
  bool in_run = false;
  for (char c : hostname) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (keep) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  return out + ".rdp";
}

Result<void> windowsRDPViewer::LocateClient(const kxt::config::Config&) {
  auto p = lookPath(kClientProgram);
  if (!p) return p.error().Embed("unable to locate mstsc.exe client on $PATH: " + p.error().Message());
  execBin_ = *p;
  return Ok();
}

// setup_ is stored before any check, so it is kept even when trusting fails. A fingerprint takes
// priority over a certificate, and with neither the sentinel error is returned.
Result<void> windowsRDPViewer::Setup(ViewerSetup setup) {
  setup_ = std::move(setup);
  if (setup_.serverFingerprint) {
    auto r = winreg::TrustRDPServerCertFingerprint(setup_.serverFingerprint->Fingerprint);
    if (!r) {
      l_.Error("Failure trusting remote RDP server certificate fingerprint",
               {typed::Err(r.error()), typed::String("fingerprint", HexEncode(setup_.serverFingerprint->Fingerprint))});
      return r.error();
    }
    return Ok();
  }
  if (!setup_.serverPublicCert) {
    l_.Error("Aborting RDP set up", {typed::Err(ErrNoAuthenticationDetailsProvided)});
    return ErrNoAuthenticationDetailsProvided;
  }
  auto r = winreg::TrustRDPServerCertFingerprint(sha1(setup_.serverPublicCert->Der()));
  if (!r) {
    l_.Error("Failure trusting remote RDP server certificate",
             {typed::Err(r.error()), typed::String("certificate", setup_.serverPublicCert->Subject())});
    return r.error();
  }
  return Ok();
}

// Checks run before anything is saved or written. A screensize of "1920x1080" gives width 1920 and
// height 1080, "1920" fails on the missing "x", and an empty value adds no size lines.
Result<std::string> windowsRDPViewer::WriteConfig(const Context&, const std::string& dir) {
  const ViewerSetup& s = setup_;
  std::string username = s.username;
  const std::string& domain = s.session.Domain;
  std::string screensize = s.conf.RDP.Screensize.ValueString();
  bool fullscreen = s.conf.RDP.Fullscreen.ValueBool();

  KX_TRY(checkSetting("full address", s.proxyAddress));
  KX_TRY(checkSetting("username", username));
  KX_TRY(checkSetting("username", domain));
  uint32_t width = 0, height = 0;
  if (!screensize.empty()) {
    size_t x = screensize.find('x');
    auto w = parseUint32(screensize.substr(0, x));
    if (!w) return Errorf("rdp.screensize: failed to parse width {}: {}", screensize, w.error().Message());
    auto h = x == std::string::npos ? Result<uint32_t>(Error("missing \"x\" between width and height"))
                                    : parseUint32(screensize.substr(x + 1));
    if (!h) return Errorf("rdp.screensize: failed to parse height {}: {}", screensize, h.error().Message());
    width = *w;
    height = *h;
  }

  rdpconf conf;
  conf.Add("disable ctrl+alt+del", rdpConfType::rdp_conf_int, "1");
  if (!domain.empty()) username = domain + "\\" + username;
  // A failed save is only logged and the launch goes on; credentialSaved_ is set only on success,
  // so Run's cleanup deletes only what was stored.
  if (auto r = xsys::xwin::SaveRDPPassword(username, s.session.Password, s.proxyAddress); !r) {
    l_.Error("WriteConfig: unable to add user credential", {typed::Err(r.error()), typed::String("username", username)});
  } else {
    credentialSaved_ = true;
  }
  conf.AddAuthenticationLevel(s.authenticationLevel);
  conf.Add("full address", rdpConfType::rdp_conf_string, fmt::format("{}:{}", s.proxyAddress, s.proxyPort));
  conf.Add("username", rdpConfType::rdp_conf_string, username);
  conf.Add("screen mode id", rdpConfType::rdp_conf_int, fullscreen ? "2" : "1");
  if (!screensize.empty()) {
    conf.AddDesktopResolution(width, height);
    conf.AddWindowPosition(width, height);
  }

  // The file name comes from the session hostname, not the proxy address.
  std::string path = (std::filesystem::path(dir) / rdpFileName(s.session.Hostname)).string();
  // O_EXCL and O_NOFOLLOW make the open fail if the name already exists or is a symlink; the file
  // is readable only by its owner.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    Error err = PathError("open", path, errno);
    l_.Error("Unable to create RDP temp config file", {typed::Err(err)});
    return err;
  }
  std::string bytes = conf.Bytes();
  std::string_view rest = bytes;
  // Loops until every byte is written, retrying after EINTR and advancing past short writes; a
  // write of zero bytes is reported as EIO.
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = PathError("write", path, n < 0 ? errno : EIO);
      l_.Error("Unable to write RDP temp config file", {typed::Err(err)});
      return err;
    }
    rest.remove_prefix(size_t(n));
  }
  l_.Debug("WriteConfig complete", {typed::String("rdpFile", path)});
  return path;
}

// Returns false on success, so the proxy is not kept after the client exits. Errors from the
// directory, config or program come back unchanged.
Result<bool> windowsRDPViewer::Run(const Context& ctx) {
  // The saved password is needed only while the client program runs.
  Cleanup forget([&] {
    if (!credentialSaved_) return;
    if (auto r = xsys::xwin::DeleteRDPPassword(setup_.proxyAddress); !r) {
      l_.Error("Unable to delete the saved RDP credential", {typed::Err(r.error())});
    }
    credentialSaved_ = false;
  });
  std::string dir = (std::filesystem::path(appdir::FromContext(ctx).Data) / "rdp_config_cache").string();
  auto m = localstore::rdpcfm::RdpConfigFileManager::New(
      ctx, {.TopDirectoryPath = dir, .Expires = localstore::rdpcfm::kDefaultExpires});
  if (!m) {
    l_.Error("Unable to initialize RdpConfigFileManager", {typed::Err(m.error())});
    return m.error();
  }
  auto launch_dir = m->GetPath(ctx);
  if (!launch_dir) {
    l_.Error("Unable to setup RDP config cache directory", {typed::Err(launch_dir.error())});
    return launch_dir.error();
  }
  auto file = WriteConfig(ctx, *launch_dir);
  if (!file) {
    l_.Error("Unable to write RDP config file", {typed::Err(file.error())});
    return file.error();
  }
  KX_TRY(runCmd(ctx, execBin_, {execBin_, *file}));
  return false;
}

// The program path always replaces args[0]; for example ("mstsc.exe", {"x", "f.rdp"}) runs
// mstsc.exe f.rdp. Standard input and error are inherited, and standard output is piped and copied
// to fd 2 chunk by chunk until the process ends.
Result<void> runCmd(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin() + (args.empty() ? 0 : 1), args.end());
  log::WithFields({{"exec", program}, {"args", fmt::format("{}", fmt::join(argv.begin() + 1, argv.end(), " "))}})
      .Debug("launching client");
  KX_ASSIGN_OR_RETURN(auto proc, Process::Start(ctx, {.argv = argv,
                                                      .in = Stdio::kInherit,
                                                      .out = Stdio::kPipe,
                                                      .err = Stdio::kInherit}));
  ExitStatus st = proc->WaitReading([](std::string_view chunk) { (void)WriteAll(2, chunk, "stderr"); });
  if (st.Success()) return Ok();
  // A non-negative code is a normal exit, e.g. "exit status 131". Otherwise the text names the
  // signal, and SIGKILL reads "signal: killed".
  Error e = st.code >= 0 ? Error("exit status " + std::to_string(st.code))
                         : Error(st.signal == SIGKILL ? "signal: killed" : "signal: " + std::to_string(st.signal));
  return e.WithPayload(ProgramExit{st});
}

}  // namespace kx::localkx::rdpto
