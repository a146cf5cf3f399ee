// A stand-in for the Windows RDP client program, installed as "mstsc.exe" on
// PATH by the RDP launch tests. Like the real program it takes the .rdp file
// as its one argument and finds the password saved for "TERMSRV/127.0.0.1"
// and the trusted thumbprint of 127.0.0.1 on the (simulated) host. It appends
// one JSON line to $KXT_MSTSC_LOG (user, SHA-256 of the password, thumbprint,
// file) and then becomes xfreerdp on the same file, pinned to that thumbprint,
// with the password on standard input. MSTSC_STANDIN_THUMBPRINT (40 hex
// digits) replaces the thumbprint; MSTSC_STANDIN_NO_VIEWER=1 exits 0 instead.
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "lib/winsim/credentials.h"
#include "xsys/xwin/registry.h"

namespace {

std::string Utf8FromUtf16LE(const std::string& blob) {
  std::string out;
  for (size_t i = 0; i + 1 < blob.size(); i += 2) {
    unsigned u = uint8_t(blob[i]) | (unsigned(uint8_t(blob[i + 1])) << 8);
    if (u == 0) break;
    if (u < 0x80) {
      out.push_back(char(u));
    } else if (u < 0x800) {
      out.push_back(char(0xC0 | (u >> 6)));
      out.push_back(char(0x80 | (u & 0x3F)));
    } else {
      out.push_back(char(0xE0 | (u >> 12)));
      out.push_back(char(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(char(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

std::string Sha256Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return kx::HexEncode(std::string(reinterpret_cast<char*>(md), n));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "mstsc stand-in: want one .rdp file, got %d arguments\n", argc - 1);
    return 2;
  }
  std::string file = argv[1];
  auto cred = kx::winsim::Credentials().Read("LegacyGeneric:target=TERMSRV/127.0.0.1");
  if (!cred) {
    std::fprintf(stderr, "mstsc stand-in: no saved credential: %s\n", cred.error().Message().c_str());
    return 3;
  }
  std::string password = Utf8FromUtf16LE(cred->blob);
  auto thumb = kx::xsys::xwin::ReadBinaryValue(kx::xsys::xwin::TrustedRDPCertFingerprintLocation);
  if (!thumb) {
    std::fprintf(stderr, "mstsc stand-in: no trusted thumbprint: %s\n", thumb.error().Message().c_str());
    return 3;
  }
  std::string hex = kx::HexEncode(*thumb);
  if (const char* o = std::getenv("MSTSC_STANDIN_THUMBPRINT"); o && *o) hex = o;
  if (const char* log = std::getenv("KXT_MSTSC_LOG")) {
    nlohmann::json line = {{"user", cred->user}, {"password_sha256", Sha256Hex(password)},
                           {"thumbprint", hex}, {"rdp_file", file}, {"pid", getpid()}};
    std::ofstream(log, std::ios::app) << line.dump() << "\n";
  }
  if (const char* nv = std::getenv("MSTSC_STANDIN_NO_VIEWER"); nv && std::string(nv) == "1") return 0;

  std::string pin;
  for (size_t i = 0; i < hex.size(); i += 2) pin += (i ? ":" : "") + hex.substr(i, 2);
  int p[2];
  if (pipe(p) != 0) return 4;
  std::string in = password + "\n";
  if (write(p[1], in.data(), in.size()) != ssize_t(in.size())) return 4;
  close(p[1]);
  dup2(p[0], 0);
  close(p[0]);
  std::string cert = "/cert:deny,fingerprint:sha1:" + pin;
  std::vector<const char*> args{"xfreerdp", file.c_str(), "/from-stdin", cert.c_str(), nullptr};
  execvp("xfreerdp", const_cast<char* const*>(args.data()));
  std::perror("mstsc stand-in: xfreerdp");
  return 127;
}
