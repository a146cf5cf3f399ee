// sessionlog-tool: makes signed session logs and drives the reader.
//
//   sessionlog-tool gen DIR          keys, intact v1/v2 logs and tampered variants
//   sessionlog-tool big FILE MIB     a v2 SSH log of about MIB MiB (benchmarks)
//   sessionlog-tool verify KEYS FILE
//   sessionlog-tool export [--insecure] [--keys KEYS] [--format F] [--output O] [--stdin] [FILE]
//
// KEYS is the platform's answer for every key id: a JSON array of public JWKs.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "kxt/sessionlog.h"
#include "lib/jose/jwk.h"
#include "logwriter.h"

using namespace kx;
using namespace kx::sessionlogtest;
namespace cl = connection_log;

namespace {

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

gateway::gwd::signing::KeyFetcher FileKeys(const std::string& path) {
  return [path](const Context&, const std::string&) -> Result<std::vector<jose::Jwk>> {
    std::vector<jose::Jwk> keys;
    auto j = nlohmann::json::parse(Read(path));
    for (const auto& k : j) {
      KX_ASSIGN_OR_RETURN(auto key, jose::Jwk::Parse(k.dump()));
      keys.push_back(std::move(key));
    }
    return keys;
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "gen") return WriteSamples(a[1]);
  if (a.size() == 3 && a[0] == "big") return WriteBigLog(a[1], std::stol(a[2]));
  kxt::LogFlags flags;
  std::string keys;
  Result<void> r = Ok();
  if (a.size() == 3 && a[0] == "verify") {
    flags.args = {a[2]};
    keys = a[1];
    r = kxt::logVerify(Context::Background(), flags, [&](const Context&) -> Result<gateway::gwd::signing::KeyFetcher> { return FileKeys(keys); },
                       kxt::FdWriter(1));
  } else if (!a.empty() && a[0] == "export") {
    for (size_t i = 1; i < a.size(); ++i) {
      if (a[i] == "--insecure") flags.insecure = true;
      else if (a[i] == "--stdin") flags.use_stdin = true;
      else if (a[i] == "--keys" && i + 1 < a.size()) keys = a[++i];
      else if (a[i] == "--format" && i + 1 < a.size()) flags.format = a[++i];
      else if (a[i] == "--output" && i + 1 < a.size()) flags.output = a[++i];
      else flags.args.push_back(a[i]);
    }
    r = kxt::logExport(Context::Background(), flags,
                       [&](const Context&) -> Result<gateway::gwd::signing::KeyFetcher> {
                         if (keys.empty()) return Error("errNoEnrolledTeam");
                         return FileKeys(keys);
                       },
                       kxt::FdWriter(1));
  } else {
    std::cerr << "usage: sessionlog-tool gen DIR | big FILE MIB | verify KEYS FILE | export ...\n";
    return 2;
  }
  if (!r) {
    std::cerr << "Error: " << r.error().Message() << "\n";
    return 1;
  }
  return 0;
}
