/*
 * Tests the RDP handshake, the post-handshake data reader and the certificate pin store against
 * in-process fakes instead of gRPC and a console. FakeStream feeds scripted gateway responses to
 * whichever thread receives and records every request sent. FakeUser answers prompts from preset
 * values and records what it was asked. The handshake tests queue responses before calling
 * handleRDPHandshake and then inspect the sent requests, while the pin test runs Judge in a
 * temporary folder and checks the notices, questions and file mode.
 */
#include "localkx/gwclient/rdp_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/eof.h"
#include "certcodec/certcodec.h"
#include "localkx/gwclient/rdp_targetpins.h"
#include "localkx/peersvc/peersvc.h"
#include "svc/gateway/gateway.pb.h"

namespace kx::localkx::gwclient {
namespace {

namespace typed = log::typed;

// A scripted gateway: the responses queued are received in order; a receive
// on an empty queue waits for more, the end, or Cancel.
class FakeStream final : public RDPStreamIO {
 public:
  // Sends happen on the handshake thread while the reader waits in Recv, so `sent` is guarded by
  // the same mutex as the queue.
  Result<void> Send(const gateway::RDPStreamRequest& req) override {
    std::lock_guard l(mu_);
    sent.push_back(req);
    cv_.notify_all();
    return Ok();
  }
  Result<void> Recv(gateway::RDPStreamResponse* resp) override {
    std::unique_lock l(mu_);
    // Blocks until a response is queued, End is called or Cancel is called; this is the wait the
    // handshake's Cancel must end on failure.
    cv_.wait(l, [&] { return !queue_.empty() || ended_ || cancelled_; });
    // Cancel wins over queued responses, and End yields kErrEOF only once the queue is empty.
    if (cancelled_) return kErrCanceled;
    if (queue_.empty()) return kErrEOF;
    *resp = std::move(queue_.front());
    queue_.pop_front();
    return Ok();
  }
  Result<void> CloseSend() override { return Ok(); }
  void Cancel() override {
    std::lock_guard l(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  void Push(gateway::RDPStreamResponse r) {
    std::lock_guard l(mu_);
    queue_.push_back(std::move(r));
    cv_.notify_all();
  }
  void End() {
    std::lock_guard l(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  size_t SentCount() {
    std::lock_guard l(mu_);
    return sent.size();
  }
  std::vector<gateway::RDPStreamRequest> sent;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<gateway::RDPStreamResponse> queue_;
  bool ended_ = false, cancelled_ = false;
};

// Builds an identity request offering `ids`; an empty list leads to ErrUserHasNoADIdentities.
gateway::RDPStreamResponse Req(std::vector<std::string> ids) {
  gateway::RDPStreamResponse r;
  auto* q = r.mutable_req();
  for (auto& id : ids) q->add_adidentities(id);
  return r;
}
gateway::RDPStreamResponse Launch(const std::string& pem) {
  gateway::RDPStreamResponse r;
  r.mutable_launch_rdp_client()->set_pemencodedcertificate(pem);
  return r;
}
gateway::RDPStreamResponse Data(const std::string& d) {
  gateway::RDPStreamResponse r;
  r.mutable_data()->set_data(d);
  return r;
}
// A certificate question whose `id` the answer must echo.
gateway::RDPStreamResponse Verify(const std::string& pem, int64_t id) {
  gateway::RDPStreamResponse r;
  r.mutable_verify_target_x509_request()->set_pemencodedcertificate(pem);
  r.mutable_verify_target_x509_request()->set_id(id);
  return r;
}

// Each certificate is created once and kept for the whole process; CertA and CertB are distinct
// certificates with different DNS names.
const std::string& CertA() {
  static std::string* p = new std::string(peersvc::CA::NewCAWithSAN({"rdp-a.example"})->CertPEM());
  return *p;
}
const std::string& CertB() {
  static std::string* p = new std::string(peersvc::CA::NewCAWithSAN({"rdp-b.example"})->CertPEM());
  return *p;
}

// Answers AD prompts from a list (none left: never answers) and confirmations
// with `confirm` (none: the queue closes, as without a console).
class FakeUser final : public interaction::Activities {
 public:
  std::deque<interaction::ADCredentials> ad;
  std::vector<std::vector<std::string>> asked;
  // Left unset, ConfirmWithWarning closes its answer without a value, as when there is no console.
  std::optional<bool> confirm;
  std::vector<std::string> notices, questions;
  interaction::Answer<interaction::ConfirmResult> ConfirmUnenrollFromTeam(const Context&, const std::string&) override {
    return {};
  }
  interaction::Answer<interaction::ConfirmResult> ConfirmWithWarning(const Context&, const std::string& m) override {
    questions.push_back(m);
    interaction::Answer<interaction::ConfirmResult> a;
    if (confirm) {
      // An answer with the preset verdict and no error.
      a.Put({.Result = *confirm});
    } else {
      a.Close();
    }
    return a;
  }
  interaction::Answer<interaction::ADCredentials> RequestActiveDirectoryCredentials(
      const Context&, const std::vector<std::string>& ids) override {
    asked.push_back(ids);
    interaction::Answer<interaction::ADCredentials> a;
    // When the list is empty the answer is never filled, so a wait on it lasts until its context
    // ends.
    if (!ad.empty()) {
      a.Put(ad.front());
      ad.pop_front();
    }
    return a;
  }
  interaction::Answer<interaction::UserAccessMethodResult> RequestUserAccessMethod(
      const Context&, const std::string&, const std::vector<client::sdk::UserAccessMethod>&) override {
    return {};
  }
  interaction::Answer<interaction::UserAccessMethodResultWithSDKModel> RequestUserAccessMethodWithSDKModel(
      const Context&, const std::string&, const std::vector<client::lmx::UserAccessMethod>&) override {
    return {};
  }
  interaction::Answer<interaction::AccessRequestPendingResult> ShowAccessRequestPending(const Context&,
                                                                                        const std::string&,
                                                                                        const std::string&) override {
    return {};
  }
  Result<void> WarningWithoutPrompt(const Context&, const std::string& m) override {
    notices.push_back(m);
    return Ok();
  }
};

// A launch as the first response ends the handshake at once: only the init went up and no one was
// prompted.
TEST(RDPHandshake, ImmediateLaunchAsksNothing) {
  FakeStream s;
  FakeUser user;
  s.Push(Launch(CertA()));
  auto r = handleRDPHandshake(Context::Background(), s, "hops", user, typed::Logger());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->PromptedCreds);
  EXPECT_EQ(r->Username, "");
  EXPECT_EQ(r->PublicCert.Der(), certcodec::UnmarshalX509Certificate(CertA())->Der());
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.sent[0].init().encryptedhops(), "hops");
  EXPECT_TRUE(user.asked.empty());
}

// Data and a certificate question queued before the identity requests are skipped unanswered; the
// second request prompts again, and the result holds the second answer.
TEST(RDPHandshake, TwoRoundsAskTwiceAndSideMessagesGetNoAnswer) {
  FakeStream s;
  FakeUser user;
  user.ad = {{.Username = "CORP\\first", .Password = "p1"}, {.Username = "CORP\\second", .Password = "p2"}};
  s.Push(Data("early bytes"));
  s.Push(Verify(CertB(), 7));
  s.Push(Req({"CORP\\first", "CORP\\second"}));
  s.Push(Req({"CORP\\second"}));
  s.Push(Launch(CertA()));
  auto r = handleRDPHandshake(Context::Background(), s, "hops", user, typed::Logger());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->PromptedCreds);
  EXPECT_EQ(r->Username, "CORP\\second");
  EXPECT_EQ(r->Password, "p2");
  ASSERT_EQ(user.asked.size(), 2u);
  // The first prompt offers the identities exactly as the gateway listed them.
  EXPECT_EQ(user.asked[0], (std::vector<std::string>{"CORP\\first", "CORP\\second"}));
  // init, then the two answers; nothing for the data or the certificate request.
  ASSERT_EQ(s.sent.size(), 3u);
  EXPECT_EQ(s.sent[1].creds().adidentity(), "CORP\\first");
  EXPECT_EQ(s.sent[1].creds().password(), "p1");
  EXPECT_EQ(s.sent[2].creds().adidentity(), "CORP\\second");
}

// Each script makes the handshake fail; the expected text is taken after handshakeError, which
// adds the "RDP handshake failed: " prefix to the cause.
TEST(RDPHandshake, Failures) {
  struct Case {
    const char* name;
    std::function<void(FakeStream&, FakeUser&)> script;
    std::string text;  // after handshakeError
  } cases[] = {
      {"no identities", [](FakeStream& s, FakeUser&) { s.Push(Req({})); },
       "RDP handshake failed: " + ErrUserHasNoADIdentities.Message()},
      {"gateway ends the stream", [](FakeStream& s, FakeUser&) { s.End(); }, "RDP handshake failed: EOF"},
      {"launch certificate is not PEM", [](FakeStream& s, FakeUser&) { s.Push(Launch("junk")); },
       "RDP handshake failed: could not digest public certificate given by gateway: no PEM block found"},
      {"prompt fails", [](FakeStream& s, FakeUser& u) {
         // A console answer carrying an error fails the handshake with that error's text.
         u.ad = {{.Err = interaction::ErrUserCancelled}};
         s.Push(Req({"a"}));
       },
       "RDP handshake failed: action cancelled by user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stream and user for each case, so no script carries over into the next.
    FakeStream s;
    FakeUser user;
    c.script(s, user);
    auto r = handleRDPHandshake(Context::Background(), s, "h", user, typed::Logger());
    ASSERT_FALSE(r);
    EXPECT_EQ(handshakeError(r.error()).Message(), c.text);
  }
}

// The user never answers, so only the 200 ms deadline ends the prompt; handshakeError turns it
// into the fixed timeout text and keeps kErrDeadlineExceeded.
TEST(RDPHandshake, SlowAnswerTimesOut) {
  FakeStream s;
  FakeUser user;  // never answers
  s.Push(Req({"a"}));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto r = handleRDPHandshake(ctx, s, "h", user, typed::Logger());
  // Releases the timeout context.
  cancel();
  ASSERT_FALSE(r);
  Error e = handshakeError(r.error());
  EXPECT_EQ(e.Message(), "Request for user credentials timed out");
  EXPECT_TRUE(e.Is(kErrDeadlineExceeded));
}

// The judge trusts only the first certificate it sees, so request 41 is trusted and 42 refused;
// the launch message queued between them is skipped without an answer.
TEST(RDPClientStream, AnswersCertificateRequestsBetweenData) {
  auto s = std::make_shared<FakeStream>();
  std::vector<std::string> judged;
  TargetCertJudge judge = [&](const ossl::Cert& c) {
    judged.push_back(c.Der());
    return judged.size() == 1;
  };
  s->Push(Verify(CertA(), 41));
  s->Push(Data("rdp-1"));
  s->Push(Verify(CertB(), 42));
  s->Push(Launch(CertA()));  // not expected now: logged and skipped
  s->Push(Data("rdp-2"));
  // The first call answers request 41 and returns at the first data chunk, leaving the rest queued
  // for the second call.
  auto a = recvRDPData(*s, judge, typed::Logger());
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "rdp-1");
  auto b = recvRDPData(*s, judge, typed::Logger());
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "rdp-2");
  // Only the two verdicts went up; the data chunks and the stray launch got nothing.
  ASSERT_EQ(s->sent.size(), 2u);
  EXPECT_TRUE(s->sent[0].verify_target_x509_response().trusted());
  EXPECT_EQ(s->sent[0].verify_target_x509_response().id(), 41);
  EXPECT_FALSE(s->sent[1].verify_target_x509_response().trusted());
  EXPECT_EQ(s->sent[1].verify_target_x509_response().id(), 42);

  // An unparsable certificate ends the call with an error instead of an answer.
  s->Push(Verify("not a certificate", 43));
  auto bad = recvRDPData(*s, judge, typed::Logger());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "error parsing certificate from gateway: no PEM block found");
}

class PinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so `t` must be a writable buffer.
    std::string t = (std::filesystem::temp_directory_path() / "rdppins-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  ossl::Cert Parse(const std::string& pem) {
    auto c = certcodec::UnmarshalX509Certificate(pem);
    // A PEM that does not parse gives an empty Cert.
    return c ? *c : ossl::Cert();
  }
  std::filesystem::path dir_;
};

TEST_F(PinsTest, FirstUseRecordsSameTrustsOtherAsks) {
  // The data subfolder does not exist yet, so Judge has to create it.
  TargetCertPins pins((dir_ / "data" / "rdp_target_pins.json").string());
  FakeUser user;
  auto judge = [&](const std::string& target, const std::string& pem) {
    auto r = pins.Judge(Context::Background(), target, Parse(pem), user, typed::Logger());
    EXPECT_TRUE(r) << r.error().Message();
    return r && *r;
  };
  // First use of "web" is trusted with one notice naming the fingerprint and the DNS names.
  EXPECT_TRUE(judge("web", CertA()));
  ASSERT_EQ(user.notices.size(), 1u);
  CertSummary a = Summarize(Parse(CertA()));
  EXPECT_NE(user.notices[0].find("sha256:" + a.sha256), std::string::npos) << user.notices[0];
  EXPECT_NE(user.notices[0].find("[rdp-a.example]"), std::string::npos) << user.notices[0];
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "data" / "rdp_target_pins.json").c_str(), &st), 0);
  // The pin file is written readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same certificate again is trusted without a question, and another target's first
  // certificate is pinned separately.
  EXPECT_TRUE(judge("web", CertA()));
  EXPECT_TRUE(user.questions.empty());
  EXPECT_TRUE(judge("db", CertB())) << "pins are per target";

  // For a changed certificate, a closed answer and an explicit no both refuse and keep the old
  // pin, while a yes trusts and replaces it; that makes three questions in all.
  EXPECT_FALSE(judge("web", CertB())) << "no console: refused";
  user.confirm = false;
  EXPECT_FALSE(judge("web", CertB()));
  user.confirm = true;
  EXPECT_TRUE(judge("web", CertB()));
  EXPECT_EQ(user.questions.size(), 3u);
  user.confirm.reset();
  // With no console again, the replaced pin makes CertB trusted without asking.
  EXPECT_TRUE(judge("web", CertB())) << "the accepted certificate is the new pin";
}

}  // namespace
}  // namespace kx::localkx::gwclient
