// Runs the reader, the writer and resolution on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sshutils/conf/config.h"
#include "sshutils/conf/parser.h"
#include "sshutils/conf/resolve.h"

namespace {

using namespace kx::sshutils::conf;

// Resolver that never uses the network: every CNAME lookup fails and a host lookup returns the
// name itself, so canonicalization accepts the first candidate domain.
class NoDNS : public Resolver {
 public:
  kx::Result<std::string> LookupCNAME(const std::string&) const override { return kx::Error("no dns"); }
  kx::Result<std::vector<std::string>> LookupHost(const std::string& n) const override {
    return std::vector<std::string>{n};
  }
};

class NoExec : public CommandRunner {
 public:
  kx::Result<void> Run(const std::vector<std::string>& argv) override {
    // Commands with an odd number of words succeed and the rest fail, so Match exec yields both
    // outcomes without running anything.
    if (argv.size() % 2) return kx::Ok();
    return kx::Error("fails");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte only picks passUnknown; the remaining bytes are the config text.
  bool pass_unknown = data[0] & 1;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto c = ParseStringWithSourceFilename(text, "/nonexistent-fuzz/config", pass_unknown);
  if (!c) return 0;
  (void)c->String();
  (void)c->FilterOut({"Host", "Match", "HostName", "IdentityFile"}, [](const std::string& s) { return s.size() == 1; });
  NoDNS dns;
  NoExec exec;
  ExpandCtx ctx;
  ctx.LocalUser = "u";
  ctx.FQDN = "h.example";
  // Two names with no dots and one with two, so under the default dot limit of 1 canonicalization
  // can run for some names and not others.
  for (const char* host : {"web", "a.b.c", "x"}) {
    ctx.OrigHostname = host;
    SystemMatchBlockChecker checker;
    checker.Info = &ctx;
    checker.Runner = &exec;
    Config r = c->GetConfigForHostWithMatchBlockChecker(host, checker, &dns);
    r.ExpandWithInfo(ctx);
    (void)r.String();
  }
  return 0;
}
