// clientbench keys <n>: times n RSA-2048 key generations, each with the
//   public JWK a connection-information request sends.
// clientbench dcache <dir> <n>: n disk-cache hits on one entry of a
//   2-minute cache (run.sh times `cat` of the entry file next to it).
// clientbench search <base URL> <token> <page size>: every server through
//   searchServers, pages followed by their Link headers (run.sh measures the
//   process under /usr/bin/time, next to a curl loop).
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/clock.h"
#include "client/sdk/remote_client.h"
#include "lib/jose/jwk.h"
#include "localstore/dcache/dcache.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
namespace sdk = kx::client::sdk;

int Keys(int n) {
  size_t bytes = 0;
  auto t0 = SteadyClock::now();
  for (int i = 0; i < n; ++i) {
    auto key = kx::jose::Jwk::Generate("RSA", "2048");
    if (!key) return 1;
    auto pub = key->Public();
    if (!pub) return 1;
    pub->set_alg("RS256");
    bytes += pub->ToJSON().size();
  }
  double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
  fmt::print("clientbench keys: {} keys, {:.1f} ms per key plus JWK ({} JWK bytes)\n", n, ms / n, bytes / n);
  return 0;
}

int Search(const std::string& base, const std::string& token, int count) {
  sdk::Options opts;
  auto client = sdk::NewRemoteClientForTest(sdk::NewHTTPClientFactory(opts), sdk::NewStaticTokenSource(token), base,
                                            "team", opts, kx::SystemClock());
  sdk::ServerFilter f{.Count = count};
  auto t0 = SteadyClock::now();
  auto got = client->searchServers(kx::Context::Background(), &f);
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error().Message().c_str());
    return 1;
  }
  double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
  fmt::print("clientbench search: {} servers in {:.1f} ms\n", got->size(), ms);
  return 0;
}

int DiskCache(const std::string& dir, int n) {
  namespace dcache = kx::localstore::dcache;
  auto c = dcache::New(kx::Context::Background(), {dir, std::chrono::minutes(2), nullptr});
  if (!c) return 1;
  const std::string value(600, 'v');  // about one cached server record
  if (!(*c)->Set(kx::Context::Background(), "type=Server,web", value)) return 1;
  auto t0 = SteadyClock::now();
  for (int i = 0; i < n; ++i) {
    auto got = (*c)->Get(kx::Context::Background(), "type=Server,web");
    if (!got || got->size() != value.size()) return 1;
  }
  double us = std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count();
  fmt::print("clientbench dcache: {} hits, {:.1f} us per hit\n", n, us / n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "keys" && argc == 3) return Keys(std::stoi(argv[2]));
  if (mode == "dcache" && argc == 4) return DiskCache(argv[2], std::stoi(argv[3]));
  if (mode == "search" && argc == 5) return Search(argv[2], argv[3], std::stoi(argv[4]));
  std::fprintf(stderr, "usage: clientbench keys <n> | dcache <dir> <n> | search <base URL> <token> <page size>\n");
  return 2;
}
