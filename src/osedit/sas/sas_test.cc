/*
 * Tests the Windows password changer on a simulated host, using envelopes sealed by an external
 * Python script built on python3-cryptography. SetUp adds the account "svc" with password
 * "old-pw", creates fresh encryption details, reads the public key out of the options JSON, and
 * moves the details into the changer. Seal sends a password to the script on stdin and parses the
 * script's JSON into an envelope. The tests cover the advertised options, successful changes whose
 * fingerprints match the scanner, every refusal path leaving the old password in place, empty
 * passwords and refusals by the system.
 */
#include "osedit/sas/sas.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/text.h"
#include "lib/winsim/accounts.h"
#include "lib/winsim/codes.h"
#include "lib/winsim/faults.h"
#include "lib/winsim/testing.h"
#include "osedit/scan/scan.h"

namespace kx::osedit::sas {
namespace {

namespace sdk = client::sdk;

// python3-cryptography seals as the platform does.
class SealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the import fails, the exit status is non-zero and every test in the fixture is skipped.
    if (std::system(KX_SYSTEM_PYTHON " -c 'import cryptography' 2>/dev/null") != 0) {
      GTEST_SKIP() << "python3-cryptography is not installed";
    }
    // host_ is a member, so the simulated host already exists when this runs.
    ASSERT_TRUE(winsim::Accounts().AddUser({.name = "svc", .password = "old-pw"}));
    auto d = newEncryptionDetails();
    ASSERT_TRUE(d) << d.error().Message();
    // key_ is taken before the details are moved into the changer.
    key_ = d->privateKey;
    pub_ = PublicKeyOf(*d->revealFormatOptions);
    changer_ = NewWindowsPasswordChanger(std::move(*d));
  }

  static std::string PublicKeyOf(const sdk::RevealFormatOptions& o) {
    // The test reads the key back from the advertised JSON, as the platform would.
    return nlohmann::json::parse(o.JSON()).at("public_key").get<std::string>();
  }

  // data_key_bytes defaults to 32; passing 16 produces an envelope whose data key has the wrong
  // size.
  static sdk::EnvelopeFormattedPassword Seal(const std::string& pub, const std::string& password,
                                             int data_key_bytes = 32) {
    ProcessOptions opts;
    opts.argv = {KX_SYSTEM_PYTHON, KX_SEAL_PASSWORD, "envelope", pub, "--data-key-bytes",
                 std::to_string(data_key_bytes)};
    opts.in = Stdio::kPipe;
    opts.out = Stdio::kPipe;
    opts.err = Stdio::kPipe;
    auto r = RunProcess(Context::Background(), opts, password);
    // A failed script run is recorded here, and the empty envelope returned below then fails in
    // the calling test.
    EXPECT_TRUE(r && r->status.Success()) << (r ? r->err : r.error().Message());
    sdk::EnvelopeFormattedPassword e;
    if (!r) return e;
    // The JSON is parsed without exceptions, so bad script output does not throw at this call.
    auto j = nlohmann::json::parse(r->out, nullptr, false);
    e.envelope_format_type = j.value("envelope_format_type", "");
    e.B64EDK = j.value("edk", "");
    e.B64EncryptedSecret = j.value("encrypted_secret", "");
    return e;
  }

  static sdk::ServerAccountPassword Envelope(sdk::EnvelopeFormattedPassword e) {
    // Labels the envelope "envelope", the one format the changer accepts.
    return {"envelope", std::make_shared<sdk::EnvelopeFormattedPassword>(std::move(e))};
  }

  // Checks against the simulated account itself rather than the changer's view of it.
  static bool HasPassword(const std::string& pw) { return bool(winsim::Accounts().CheckPassword("svc", pw)); }

  // The simulated host lives as long as the fixture.
  winsim::ScopedHost host_;
  ossl::Key key_;
  std::string pub_;
  std::unique_ptr<PasswordChanger> changer_;
};

TEST_F(SealTest, AdvertisedKeyAndOptions) {
  // The key size matches kKeyBits, and the JSON carries the reveal format and envelope type.
  EXPECT_EQ(key_.bits(), 2048);
  auto j = nlohmann::json::parse(changer_->CreateRevealFormatOptions()->JSON());
  EXPECT_EQ(j.value("reveal_format_type", ""), "envelope");
  EXPECT_EQ(j.value("envelope_type", ""), "RSA_SHA256_WITH_AES256_GCM");
  // Each run has its own pair.
  auto other = newEncryptionDetails();
  ASSERT_TRUE(other);
  EXPECT_NE(PublicKeyOf(*other->revealFormatOptions), pub_);
}

TEST_F(SealTest, OpensTheirEnvelopeAndSetsThePassword) {
  sdk::ServerAccountPolicy policy{.username = "svc"};
  // The fingerprint must stay the same between reads while the password is unchanged.
  auto before = changer_->CreatePasswordHash(&policy);
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(*changer_->CreatePasswordHash(&policy), *before);  // stable while unchanged

  // The passwords are a typical one, a single character, 200 characters, and non-ASCII UTF-8
  // bytes.
  for (const std::string& pw : std::vector<std::string>{"n3w-Passw0rd!", "x", std::string(200, 'p'),
                                                         "p\xc3\xa4ss\xe2\x82\xac"}) {
    ASSERT_TRUE(changer_->ChangeUserPassword(Context::Background(), "svc", Envelope(Seal(pub_, pw))));
    EXPECT_TRUE(HasPassword(pw)) << pw;
  }
  auto after = changer_->CreatePasswordHash(&policy);
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);
  // The scanner reports the same fingerprint for the account.
  auto scanned = scan::New()->GatherServerAccountStateForAccountEventLoop(Context::Background());
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->PasswordHashesByUsername.at("svc"), *after);

  // A null policy gives the fixed message, and an unknown user fails.
  EXPECT_EQ(changer_->CreatePasswordHash(nullptr).error().Message(), "received nil policy when determining the hash");
  sdk::ServerAccountPolicy nobody{.username = "nobody"};
  EXPECT_FALSE(changer_->CreatePasswordHash(&nobody));
}

TEST_F(SealTest, RefusedEnvelopesLeaveThePassword) {
  auto earlier = newEncryptionDetails();
  ASSERT_TRUE(earlier);
  const std::string earlier_pub = PublicKeyOf(*earlier->revealFormatOptions);
  // Sealed to the current key; every case below changes it, so it is never set.
  const sdk::EnvelopeFormattedPassword good = Seal(pub_, "never-set");
  const std::string kDataKey = "error while decrypting data key received from server for account svc";
  const std::string kSecret = "error decrypting secret envelope formatted password for account svc";

  // Each case edits its own copy of good, so the cases do not affect one another.
  auto with = [&](auto edit) {
    sdk::EnvelopeFormattedPassword e = good;
    edit(e);
    return Envelope(std::move(e));
  };
  auto tamper_tag = [](sdk::EnvelopeFormattedPassword& e) {
    // Flips the low bit of the last byte of the decoded secret, which the case list calls the tag.
    std::string raw = *Base64Decode(e.B64EncryptedSecret);
    raw.back() ^= 1;
    e.B64EncryptedSecret = Base64Encode(raw);
  };
  sdk::ServerAccountPassword crypt{"crypt", std::make_shared<sdk::CryptFormattedPassword>()};
  // The label says envelope but the object is of another kind, so the check fails at the cast
  // rather than at the format.
  sdk::ServerAccountPassword mislabelled{"envelope", std::make_shared<sdk::CryptFormattedPassword>()};
  // A default password has an empty format, which is quoted as "" in the message.
  sdk::ServerAccountPassword empty{};

  struct Case {
    std::string name;
    sdk::ServerAccountPassword pw;
    std::string want;
  };
  // The data-key failures share one message and the secret failures share another, so cases at the
  // same stage are told apart only by their names.
  const std::vector<Case> cases = {
      {"crypt format", crypt,
       "received unsupported password type \"crypt\" for account svc - only password type \"envelope\" is "
       "supported on Windows"},
      {"no format", empty,
       "received unsupported password type \"\" for account svc - only password type \"envelope\" is supported "
       "on Windows"},
      {"not an envelope", mislabelled, "error deserializing envelope formatted password for account svc"},
      {"other envelope type", with([](auto& e) { e.envelope_format_type = "RSA_SHA1_WITH_AES128_GCM"; }),
       "unknown type of envelope format type \"RSA_SHA1_WITH_AES128_GCM\", given for username \"svc\""},
      {"edk not base64", with([](auto& e) { e.B64EDK = "not base64!"; }),
       "error base64 decoding edk for envelope formatted password for account svc"},
      {"key of an earlier run", Envelope(Seal(earlier_pub, "never-set")), kDataKey},
      {"edk cut short", with([](auto& e) { e.B64EDK = Base64Encode(Base64Decode(e.B64EDK)->substr(0, 128)); }),
       kDataKey},
      {"secret not base64", with([](auto& e) { e.B64EncryptedSecret = "%%%"; }),
       "error base64 decoding secret envelope formatted password for account svc"},
      {"secret under 12 bytes", with([](auto& e) { e.B64EncryptedSecret = Base64Encode("elevenbytes"); }), kSecret},
      {"nonce and tag only, tag wrong", with([](auto& e) { e.B64EncryptedSecret = Base64Encode(std::string(28, 'z')); }),
       kSecret},
      {"altered tag", with(tamper_tag), kSecret},
      {"16-byte data key", Envelope(Seal(pub_, "never-set", 16)), kSecret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = changer_->ChangeUserPassword(Context::Background(), "svc", c.pw);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    // After each refusal, the account still has its old password.
    EXPECT_TRUE(HasPassword("old-pw"));
  }
}

// A sealed empty password would leave the account open to anyone who knows
// its name: the changer refuses it before the host is touched.
TEST_F(SealTest, EmptySealedPasswordIsRefused) {
  // password_set is compared afterwards to show the host was not written to.
  auto before = winsim::Accounts().GetUser("svc");
  ASSERT_TRUE(before);
  auto st = changer_->ChangeUserPassword(Context::Background(), "svc", Envelope(Seal(pub_, "")));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrEmptyPassword));
  EXPECT_EQ(st.error().Message(), "refusing to set the password of account \"svc\": the sealed password is empty");
  EXPECT_TRUE(HasPassword("old-pw"));
  EXPECT_FALSE(HasPassword(""));
  EXPECT_EQ(winsim::Accounts().GetUser("svc")->password_set, before->password_set);
}

TEST_F(SealTest, WindowsRefusalNamesTheUserOnly) {
  // The last-administrator refusal leaves the password as it was: an error.
  ASSERT_TRUE(winsim::Faults().Add({.op = "NetUserSetInfo", .code = winsim::ERROR_LAST_ADMIN}));
  auto st = changer_->ChangeUserPassword(Context::Background(), "svc", Envelope(Seal(pub_, "not-taken")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "error while changing password for \"svc\"");
  // The fault is cleared before the password check, which reads the same simulated host.
  ASSERT_TRUE(winsim::Faults().Clear());
  EXPECT_TRUE(HasPassword("old-pw"));
  // No such account.
  st = changer_->ChangeUserPassword(Context::Background(), "ghost", Envelope(Seal(pub_, "x")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "error while changing password for \"ghost\"");
}

}  // namespace
}  // namespace kx::osedit::sas
