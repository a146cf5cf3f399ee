// lmxbench jose <keys.json>: times our JWE encryption and decryption for
//   each key and payload size (the peer's script times the same).
// lmxbench client <iterations>: a stand-in on loopback; times a fresh API
//   client plus one GET, then the same GET by curl.
// lmxbench servers <base URL> <ca.pem> <iterations>: ListAllServersForAdmin
//   against a running stand-in, answer decoded whole each time (run.sh
//   measures this process and curl piped into python3 under /usr/bin/time).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "client/lmx/client.h"
#include "lib/jose/jwe.h"
#include "lib/jose/jwk.h"
#include "rootbundle/rootbundle.h"
#include "standin.h"

namespace {

using Clock = std::chrono::steady_clock;
using kx::client::lmx::OAuth2Token;

// Average milliseconds per iteration. For example, 2 s over 200 iterations gives 10.000.
double MsPer(Clock::duration d, int n) { return std::chrono::duration<double, std::milli>(d).count() / n; }

// The keys file is a JSON array whose entries hold a "jwk" string and an "alg" name. For each key,
// a 1 KiB and a 1 MiB payload are each encrypted n times to the public key and then decrypted n
// times with the full key.
int Jose(const std::string& keys_path) {
  std::ifstream in(keys_path);
  auto keys = nlohmann::json::parse(in);
  for (const auto& k : keys) {
    auto key = kx::jose::Jwk::Parse(k["jwk"].get<std::string>());
    if (!key) {
      std::fprintf(stderr, "%s\n", key.error().Message().c_str());
      return 1;
    }
    auto pub = *key->Public();
    for (size_t size : {size_t{1024}, size_t{1} << 20}) {
      std::string plain(size, 'p');
      // The 1 MiB payload gets 20 rounds and the 1 KiB payload 200, so the two sizes take
      // comparable time.
      int n = size > 4096 ? 20 : 200;
      std::string compact;
      auto t0 = Clock::now();
      // Only the last compact form is kept. Every decrypt round then parses and decrypts that one
      // ciphertext, so the encrypt time includes Compact serialisation and the decrypt time
      // includes ParseCompact.
      for (int i = 0; i < n; ++i) compact = *kx::jose::Encrypt(plain, pub, k["alg"].get<std::string>())->Compact();
      auto enc = Clock::now() - t0;
      t0 = Clock::now();
      for (int i = 0; i < n; ++i) {
        auto jwe = kx::jose::ParseCompact(compact);
        if (!jwe || !kx::jose::Decrypt(*jwe, *key)) return 1;
      }
      auto dec = Clock::now() - t0;
      fmt::print("ours      {:16} {:>8} B  encrypt {:8.3f} ms  decrypt {:8.3f} ms\n", k["alg"].get<std::string>(), size,
                 MsPer(enc, n), MsPer(dec, n));
    }
  }
  return 0;
}

// Gives every request the fixed bearer token that the curl loop also sends in its Authorization
// header.
class Source final : public kx::client::lmx::TokenSource {
 public:
  kx::Result<OAuth2Token> Token() const override { return OAuth2Token{"bench-token", "Bearer"}; }
};

// Creates test PKI under a per-process temp directory and starts a StandIn server whose only
// canned REST answer is an empty list for the secret_folders path. Each timed round builds a new
// API client and makes one GET, so client construction is included. The same GET is then run n
// times as a curl process.
int Client(int n) {
  std::string dir = std::filesystem::temp_directory_path() / fmt::format("lmxbench-{}", getpid());
  auto pki = kx::standin::EnsureTestPKI(dir);
  auto s = kx::standin::StandIn::New(
      R"({"rest_answers":[{"path":"/v1/teams/team/secret_folders","body":{"list":[]}}]})", *pki);
  if (!s || !(*s)->Start()) return 1;
  auto pool = kx::rootbundle::PoolFromPEM(pki->ca_cert);
  auto ts = std::make_shared<Source>();
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto api = kx::client::lmx::NewAPIClient(
        {kx::client::lmx::WithHost((*s)->BaseURL()), kx::client::lmx::WithTrustedDomainOverride("127.0.0.1"),
         kx::client::lmx::WithTLSRootCAs(pool), kx::client::lmx::WithOAuth2TokenSource(ts)});
    // The call result carries an error field rather than failing outright, so the check below is
    // what turns a failed GET into exit 1.
    auto r = (*api)->SecretsAPI->ListTopLevelSecretFoldersForTeam(kx::Context::Background(), "team").Execute();
    if (r.error) {
      std::fprintf(stderr, "%s\n", r.error->Message().c_str());
      return 1;
    }
  }
  auto ours = Clock::now() - t0;
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    kx::ProcessOptions opts;
    // --fail makes an HTTP error a non-zero exit, which the Success check below catches. -sS hides
    // progress output but keeps error text, and both streams are piped so nothing reaches the
    // terminal.
    opts.argv = {"curl", "-sS", "--fail", "--cacert", dir + "/ca.pem", "-H", "Authorization: Bearer bench-token",
                 "-H", "Accept: application/json", (*s)->BaseURL() + "/v1/teams/team/secret_folders"};
    opts.out = kx::Stdio::kPipe;
    opts.err = kx::Stdio::kPipe;
    auto r = kx::RunProcess(kx::Context::Background(), opts);
    if (!r || !r->status.Success()) return 1;
  }
  auto curl = Clock::now() - t0;
  fmt::print("NewAPIClient + one GET: {:.3f} ms per call ({} calls)\n", MsPer(ours, n), n);
  fmt::print("curl (process) one GET: {:.3f} ms per call ({} calls)\n", MsPer(curl, n), n);
  (*s)->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}

// One client is built once and reused for all n calls, so the time per call covers the request and
// decoding the whole answer, not client setup.
int Servers(const std::string& url, const std::string& ca, int n) {
  std::ifstream in(ca);
  std::stringstream pem;
  pem << in.rdbuf();
  // The CA file is read whole, and its PEM text becomes the only root pool this client trusts.
  auto pool = kx::rootbundle::PoolFromPEM(pem.str());
  auto api = kx::client::lmx::NewAPIClient(
      {kx::client::lmx::WithHost(url), kx::client::lmx::WithTrustedDomainOverride("127.0.0.1"),
       kx::client::lmx::WithTLSRootCAs(pool), kx::client::lmx::WithOAuth2TokenSource(std::make_shared<Source>())});
  if (!api) {
    std::fprintf(stderr, "%s\n", api.error().Message().c_str());
    return 1;
  }
  size_t servers = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = (*api)->ServersAPI->ListAllServersForAdmin(kx::Context::Background(), "team").Execute();
    if (r.error) {
      std::fprintf(stderr, "%s\n", r.error->Message().c_str());
      return 1;
    }
    // List may be absent from the answer, in which case 0 is reported. Only the last call's count
    // is kept.
    servers = r.result->List ? r.result->List->size() : 0;
  }
  fmt::print("ListAllServersForAdmin: {} servers, {:.1f} ms per call ({} calls, one client)\n", servers,
             MsPer(Clock::now() - t0, n), n);
  return 0;
}

}  // namespace

// Any other mode or argument count prints usage and returns 2.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "jose" && argc == 3) return Jose(argv[2]);
  if (mode == "client" && argc == 3) return Client(std::atoi(argv[2]));
  if (mode == "servers" && argc == 5) return Servers(argv[2], argv[3], std::atoi(argv[4]));
  std::fprintf(stderr,
               "usage: lmxbench jose <keys.json> | lmxbench client <iterations> |\n"
               "       lmxbench servers <base URL> <ca.pem> <iterations>\n");
  return 2;
}
