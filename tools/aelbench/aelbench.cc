// aelbench keys [RUNS]
//   Times making the per-run RSA key pair (2048 bits) and the reveal options.
// aelbench open [RUNS]
//   Times opening one sealed password (RSA-OAEP-SHA-256 data key, then
//   AES-256-GCM) under that key.
// aelbench pass [POLICIES]
//   Seeds POLICIES local users on a fresh simulated host and times one pass
//   of the account event loop that sets each one's password from a sealed
//   envelope, beside the same password changes made through the Windows layer
//   directly (the least a pass must do).
// run.sh puts python3-cryptography's figures for the first two beside these.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "lib/winsim/accounts.h"
#include "lib/winsim/testing.h"
#include "osedit/sas/sas.h"
#include "tasks/account_event_loop/account_event_loop.h"
#include "xsys/xwin/users.h"

namespace {

using namespace kx;
namespace sdk = client::sdk;
namespace sas = osedit::sas;
using Steady = std::chrono::steady_clock;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int Die(const Error& err) {
  fmt::print(stderr, "aelbench: {}\n", err.Message());
  return 1;
}

void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double m : ms) sum += m;
  fmt::print("{} runs={} median_ms={:.3f} mean_ms={:.3f} min_ms={:.3f} max_ms={:.3f}\n", what, ms.size(),
             ms[ms.size() / 2], sum / ms.size(), ms.front(), ms.back());
}

// Seals as the platform does (the benchmark's own sealer).
Result<sdk::ServerAccountPassword> Seal(const ossl::Key& key, const std::string& password) {
  unsigned char dk[32], nonce[12], tag[16];
  RAND_bytes(dk, sizeof dk);
  RAND_bytes(nonce, sizeof nonce);
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key.get(), nullptr);
  size_t n = 0;
  EVP_PKEY_encrypt_init(pc);
  EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(pc, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(pc, EVP_sha256());
  EVP_PKEY_encrypt(pc, nullptr, &n, dk, sizeof dk);
  std::string edk(n, '\0');
  bool ok = EVP_PKEY_encrypt(pc, reinterpret_cast<unsigned char*>(edk.data()), &n, dk, sizeof dk) == 1;
  EVP_PKEY_CTX_free(pc);
  if (!ok) return Error("seal: RSA");
  edk.resize(n);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string ct(password.size(), '\0');
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, dk, nonce);
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(ct.data()), &len,
                    reinterpret_cast<const unsigned char*>(password.data()), int(password.size()));
  EVP_EncryptFinal_ex(c, nullptr, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(c);
  auto e = std::make_shared<sdk::EnvelopeFormattedPassword>();
  e->envelope_format_type = sas::kEnvelopeType;
  e->B64EDK = Base64Encode(edk);
  e->B64EncryptedSecret = Base64Encode(std::string(reinterpret_cast<char*>(nonce), 12) + ct +
                                       std::string(reinterpret_cast<char*>(tag), 16));
  return sdk::ServerAccountPassword{sas::kEnvelopeFormat, std::move(e)};
}

int Keys(int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t = Steady::now();
    auto d = sas::newEncryptionDetails();
    if (!d) return Die(d.error());
    ms.push_back(Ms(Steady::now() - t));
  }
  Report("keys ours", ms);
  return 0;
}

int Open(int runs) {
  auto d = sas::newEncryptionDetails();
  if (!d) return Die(d.error());
  auto pw = Seal(d->privateKey, "Bench-Password-0123456789-abcdefghijklmnopqrstuvwxyz");
  if (!pw) return Die(pw.error());
  const auto& env = dynamic_cast<const sdk::EnvelopeFormattedPassword&>(*pw->FormattedPassword);
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t = Steady::now();
    auto plain = sas::decryptRsaSha256WithAes256Gcm(d->privateKey, env, "bench");
    if (!plain) return Die(plain.error());
    ms.push_back(Ms(Steady::now() - t));
  }
  Report("open ours", ms);
  return 0;
}

class Answer final : public sdk::ServerAccountStateClient {
 public:
  explicit Answer(std::vector<sdk::ServerAccountPolicy> p) : policies_(std::move(p)) {}
  Result<sdk::ServerAccountStateResponse> ServerAccountState(const Context&,
                                                             const sdk::ServerAccountStateRequest&) override {
    return sdk::ServerAccountStateResponse{.server_account_policies = policies_};
  }

 private:
  std::vector<sdk::ServerAccountPolicy> policies_;
};

int Pass(int n) {
  winsim::ScopedHost sim;
  std::vector<winsim::User> users;
  for (int i = 0; i < n; ++i) users.push_back({.name = fmt::format("svc{:05}", i), .password = "Initial-1"});
  if (auto st = winsim::Accounts().AddUsers(users); !st) return Die(st.error());
  auto d = sas::newEncryptionDetails();
  if (!d) return Die(d.error());
  std::vector<sdk::ServerAccountPolicy> policies;
  for (int i = 0; i < n; ++i) {
    auto pw = Seal(d->privateKey, fmt::format("Rotated-{:05}-password", i));
    if (!pw) return Die(pw.error());
    policies.push_back({.account_id = fmt::format("acc-{}", i), .username = users[i].name, .password = *pw,
                        .password_id = "pw-1"});
  }
  Answer client(policies);
  auto task = tasks::account_event_loop::New(&client, sas::NewWindowsPasswordChanger(std::move(*d)), nullptr, nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  if (auto st = task->Init(ctx); !st) return Die(st.error());
  std::thread run([&] { task->Run(); });
  task->StartAccountEventLoop();
  auto t = Steady::now();
  task->maybeExecAccountEventLoop();
  double pass_ms = Ms(Steady::now() - t);
  cancel();
  run.join();
  auto st = task->StateForTest();
  size_t rotated = 0;
  for (const auto& r : st.LastLoopPasswordActions) rotated += r.password_rotated;
  if (rotated != size_t(n) || st.ManagedAccounts.size() != size_t(n)) {
    return Die(Error(fmt::format("pass rotated {} of {}", rotated, n)));
  }
  if (!winsim::Accounts().CheckPassword(users[n - 1].name, fmt::format("Rotated-{:05}-password", n - 1))) {
    return Die(Error("the last password was not set"));
  }
  // The floor: the same changes and fingerprints through the Windows layer.
  t = Steady::now();
  for (int i = 0; i < n; ++i) {
    if (auto s = xsys::xwin::ChangeUserPassword(users[i].name, fmt::format("Direct-{:05}-password", i)); !s)
      return Die(s.error());
    if (auto h = xsys::xwin::GetCurrentPasswordHashByUsername(users[i].name); !h) return Die(h.error());
  }
  double direct_ms = Ms(Steady::now() - t);
  fmt::print("pass policies={} pass_ms={:.1f} per_policy_ms={:.3f} direct_ms={:.1f} overhead={:.2f}x\n", n, pass_ms,
             pass_ms / n, direct_ms, pass_ms / direct_ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  int arg = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "keys") return Keys(arg > 0 ? arg : 20);
  if (mode == "open") return Open(arg > 0 ? arg : 500);
  if (mode == "pass") return Pass(arg > 0 ? arg : 1000);
  fmt::print(stderr, "usage: aelbench keys [RUNS] | open [RUNS] | pass [POLICIES]\n");
  return 2;
}
