// A keyboard-interactive login of two rounds with different questions, from
// an in-process server: the first prompter is ended as accepted and a second
// one asks the new question; a refused answer is asked again by the same one.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lib/ssh/auth.h"
#include "lib/ssh/test_util.h"
#include "localkx/sshclient/client.h"
#include "sshutils/conf/parser.h"

namespace kx::localkx::sshclient {
namespace {

using ssh::testing::TempDir;
using ssh::testing::WriteFile;

// The server asks "Password: " and then "Verification code: " in separate rounds, while the
// client's answers "bad", "pw" and "123456" are used in that order.
TEST(KeyboardInteractive, TwoRoundsTwoPrompters) {
  // Port 0 lets the system choose a free port, which is read back for the config.
  auto l = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  std::atomic<bool> served{false};
  std::thread srv([&] {
    auto s = (*l)->Accept(Context::Background());
    if (!s) return;
    ssh::ServerConfig cfg;
    // A fresh host key is made on each run, and the client accepts it through
    // AllowAddHostKeyCallback.
    cfg.host_keys = {std::make_shared<ssh::PrivateKey>(*ssh::PrivateKey::Generate(ssh::KeyKind::kEd25519))};
    cfg.keyboard_interactive_callback = [](const std::string&,
                                           const ssh::KeyboardInteractiveChallenge& ask) -> Result<std::string> {
      KX_ASSIGN_OR_RETURN(auto a, ask("", "", {{"Password: ", false}}));
      if (a.size() != 1 || a[0] != "pw") return Error("wrong password");
      KX_ASSIGN_OR_RETURN(auto b, ask("", "", {{"Verification code: ", true}}));
      if (b.size() != 1 || b[0] != "123456") return Error("wrong code");
      return std::string("ok");
    };
    auto conn = ssh::ServerHandshake(Context::Background(), std::move(*s), cfg);
    // served records whether the handshake succeeded; Wait keeps the server connection up until
    // the client closes.
    served = conn.has_value();
    if (conn) (void)(*conn)->Wait();
  });

  TempDir dir;
  WriteFile(dir / "config", "Host t\n  HostName 127.0.0.1\n  Port " + std::to_string((*l)->Port()) +
                                "\n  User someone\n  UserKnownHostsFile " + dir / "kh" +
                                "\n  PreferredAuthentications keyboard-interactive\n");
  auto cfg = sshutils::conf::ParseSSHConfig(dir / "config", false);
  ASSERT_TRUE(cfg);

  std::mutex mu;
  std::vector<std::vector<std::string>> asked;  // per prompter: the prompts, in order
  auto answers = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"bad", "pw", "123456"});
  Callbacks cb = NullCallbacks();
  cb.AllowAddHostKeyCallback = [](auto&&...) -> Result<bool> { return true; };
  cb.KBInteractiveCallback = [&](const std::string&, const std::string&, const std::vector<sshutils::Question>& qs,
                                 sshutils::KBInteractiveCheckerFunc chk) -> Result<void> {
    // Each call of the callback counts as one prompter and takes the next slot in asked.
    size_t me;
    {
      std::lock_guard g(mu);
      me = asked.size();
      asked.emplace_back();
    }
    for (;;) {
      std::string a;
      {
        std::lock_guard g(mu);
        // The prompts are recorded on every try, so a refused answer shows its question twice.
        for (const auto& q : qs) asked[me].push_back(q.Prompt);
        if (answers->empty()) return sshutils::ErrNoMorePrompts;
        a = answers->front();
        answers->erase(answers->begin());
      }
      // chk sends the answer; false means it was refused, and the loop tries again with the next
      // answer.
      KX_ASSIGN_OR_RETURN(bool ok, chk({a}));
      if (ok) return Ok();
    }
  };
  auto c = DialWithCallbacks(Context::Background(), cb, "t", *cfg, false);
  ASSERT_TRUE(c);
  auto conn = (*c)->Connect(Context::Background());
  ASSERT_TRUE(conn) << conn.error().Message();
  (void)(*conn)->Close();
  (void)(*c)->Close();
  srv.join();
  EXPECT_TRUE(served);
  std::lock_guard g(mu);
  // The expected record: "bad" refused and "pw" accepted by the first prompter, then "123456" by a
  // second one.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], (std::vector<std::string>{"Password: ", "Password: "}));
  EXPECT_EQ(asked[1], (std::vector<std::string>{"Verification code: "}));
}

}  // namespace
}  // namespace kx::localkx::sshclient
