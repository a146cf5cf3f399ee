// The local end of an RDP launch: the RDP client program ("mstsc.exe") is
// made to trust the certificate the loopback proxy will present, gets the
// password through the credential store and a per-launch .rdp file pointing
// at the proxy, and runs until it exits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "kxt/config/config.h"
#include "lib/log/typed.h"
#include "lib/ossl/ossl.h"
#include "localkx/clientproxy/clientproxy.h"

namespace kx::localkx::rdpto {

namespace typed = log::typed;

// "ZNA did not provide authentication material for the RDP connection (no certificate or fingerprint)"
extern const Error ErrNoAuthenticationDetailsProvided;

// The payload of a client program's failure: how it ended.
struct ProgramExit {
  ExitStatus status;
};

enum class mstscAuthenticationLevel : int {
  unset = 0,
  connectWithoutWarning = 1,
  doNotConnect = 2,
  promptUser = 3,
  notRequired = 4,
};
// The number the .rdp file carries, or none.
std::optional<int> configValue(mstscAuthenticationLevel level);

struct ViewerSetup {
  std::string dest;
  kxt::config::Config conf;
  std::optional<clientproxy::RemoteServerCertFingerprint> serverFingerprint;
  std::optional<ossl::Cert> serverPublicCert;
  std::string username;
  clientproxy::RemoteSession session;
  uint16_t proxyPort = 0;
  std::string proxyAddress = "127.0.0.1";
  std::string share;
  mstscAuthenticationLevel authenticationLevel = mstscAuthenticationLevel::unset;
};

class Viewer {
 public:
  virtual ~Viewer() = default;
  virtual Result<void> LocateClient(const kxt::config::Config& conf) = 0;
  // The flag: whether the proxy should keep serving after the viewer ended.
  virtual Result<bool> Run(const Context& ctx) = 0;
  virtual Result<void> Setup(ViewerSetup setup) = 0;
};

enum class rdpConfType { rdp_conf_int = 0, rdp_conf_string = 1, rdp_conf_binary = 2 };
std::string String(rdpConfType t);

struct rdpConfLine {
  std::string Key;
  rdpConfType Type;
  std::string Value;
};

class rdpconf {
 public:
  void Add(std::string key, rdpConfType type, std::string value) {
    lines_.push_back({std::move(key), type, std::move(value)});
  }
  void AddAuthenticationLevel(mstscAuthenticationLevel level);
  void AddDesktopResolution(uint32_t width, uint32_t height);
  void AddWindowPosition(uint32_t width, uint32_t height);
  std::string Bytes() const;
  const std::vector<rdpConfLine>& lines() const { return lines_; }

 private:
  std::vector<rdpConfLine> lines_;
};

// The .rdp file name for a host: runs of characters other than ASCII
// letters, digits and "_" become one "_", then ".rdp".
std::string rdpFileName(const std::string& hostname);

class windowsRDPViewer final : public Viewer {
 public:
  explicit windowsRDPViewer(typed::Logger l) : l_(std::move(l)) {}
  Result<void> LocateClient(const kxt::config::Config& conf) override;
  Result<bool> Run(const Context& ctx) override;
  Result<void> Setup(ViewerSetup setup) override;
  // Saves the credential and writes the .rdp file into `dir`; its path.
  Result<std::string> WriteConfig(const Context& ctx, const std::string& dir);

  const std::string& execBin() const { return execBin_; }

 private:
  typed::Logger l_;
  std::string execBin_;
  ViewerSetup setup_;
  bool credentialSaved_ = false;
};

// Runs `args[0]` with the rest of `args` until it exits; ends with the
// context (the program is killed). Its standard output goes to our standard
// error. A failure carries a ProgramExit payload.
Result<void> runCmd(const Context& ctx, const std::string& program, const std::vector<std::string>& args);

}  // namespace kx::localkx::rdpto
