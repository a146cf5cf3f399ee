/*
 * Exercises keyring selection and each backend against a simulated Windows host providing the
 * registry, the credential store and data protection. The fixture gives each test a fresh
 * temporary data directory, so the key lock file lands there, clears KXT_KEYRING before and after,
 * and restores the app directories. StoreKey writes the key credential directly so tests can plant
 * malformed keys. The tests follow the name from the registry and environment through
 * ProvideKeyring or KeyringByName into each box, its stored key and its error messages.
 */
#include "keyring/keyring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "appdir/appdir.h"
#include "base/process.h"
#include "base/text.h"
#include "client/useragent/useragent.h"
#include "lib/winsim/codes.h"
#include "lib/winsim/credentials.h"
#include "lib/winsim/testing.h"
#include "xsys/xwin/registry.h"

namespace kx::keyring {
namespace {

constexpr const char* kPath = "Software\\Kestrix\\KXT";
constexpr const char* kTarget = "com.ruvo.kxt-keyring.v1";

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/keyring-XXXXXX";
    data_ = mkdtemp(tmpl);
    saved_ = appdir::Current;
    appdir::Current.Data = data_;
    unsetenv("KXT_KEYRING");
  }
  void TearDown() override {
    appdir::Current = saved_;
    unsetenv("KXT_KEYRING");
    std::filesystem::remove_all(data_);
  }
  static Result<void> StoreKey(std::string blob) {
    winsim::Credential c;
    c.target = kTarget;
    c.blob = std::move(blob);
    return winsim::Credentials().Write(c);
  }
  winsim::ScopedHost sim_;
  std::string data_;
  appdir::Appdir saved_;
};

// Each case sets all three sources, and the expected description or error shows which one won and
// how the name was normalised.
TEST_F(KeyringTest, ChoiceFollowsMachineThenEnvironmentThenUser) {
  struct Case {
    std::string machine, env, user;
    std::string description;  // or the error
    std::string letter;
  };
  std::vector<Case> cases = {
      {"", "", "", "compatKeyring()", "C"},
      {"dpapi", "wincred", "noop", "dpapi()", "p"},
      {"", "wincred", "noop", "wincred(force=false)", "w"},
      {"", "", "noop", "insecureNoOpKeyring()", "n"},
      {"", "", "compat", "compatKeyring()", "c"},
      {"  WinCred:FORCE ", "", "", "wincred(force=true)", "w"},
      {"system:force, test", "", "", "wincred(force=true)", "s"},
      {"", "foo:force", "", "invalid keyring type: no such keyring implementation \"foo\"", ""},
      {"", "   ", "", "invalid keyring type: no such keyring implementation \"\"", ""},
      {"", "dbus", "", "D-Bus Keyring not supported on this platform", ""},
      {"", "yubiv1", "", "yubikey is not supported on this platform", ""},
      {"", "keychain", "", "macOS Keychain not supported on this platform", ""},
  };
  for (const auto& c : cases) {
    using namespace xsys::xwin;
    // Both registry values are rewritten every case; an empty one falls through to the next
    // source.
    ASSERT_TRUE(SetStringValue(HKEY_LOCAL_MACHINE, kPath, "Keyring", c.machine));
    ASSERT_TRUE(SetStringValue(HKEY_CURRENT_USER, kPath, "Keyring", c.user));
    if (c.env.empty()) {
      unsetenv("KXT_KEYRING");
    } else {
      setenv("KXT_KEYRING", c.env.c_str(), 1);
    }
    // Reset to "-" so failing cases can check that ProvideKeyring left the attribute untouched.
    client::useragent::Default().SetAttribute("k", "-");
    auto k = ProvideKeyring();
    if (c.letter.empty()) {
      ASSERT_FALSE(k) << c.env;
      EXPECT_EQ(k.error().Message(), c.description);
      EXPECT_NE(client::useragent::Default().Build().find("k:-"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(k) << c.machine << c.env << c.user << ": " << k.error().Message();
    EXPECT_EQ((*k)->Description(), c.description);
    EXPECT_NE(client::useragent::Default().Build().find("k:" + c.letter), std::string::npos) << c.description;
  }
  EXPECT_TRUE(KeyringByName("bogus").error().Is(ErrInvalidKeyringType));
}

TEST_F(KeyringTest, SelfTestEndsTheCommandThroughItsResult) {
  // Both names run a self test and return ErrSelfTestDone with exit code 0, and the captured
  // stderr is kept so a failure shows what was printed.
  for (const char* name : {"dpapi:test", "wincred:force,test"}) {
    testing::internal::CaptureStderr();
    auto k = KeyringByName(name);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(k) << name;
    EXPECT_TRUE(k.error().Is(ErrSelfTestDone));
    ASSERT_NE(k.error().As<SelfTestExit>(), nullptr);
    EXPECT_EQ(k.error().As<SelfTestExit>()->code, 0) << err;
    EXPECT_NE(err.find("Test successful (we recommend running this at least twice).\n"), std::string::npos) << err;
  }
}

TEST_F(KeyringTest, BoxesPassPlainTextAndRefuseWhatTheyCannotOpen) {
  for (const char* name : {"noop", "compat", "dpapi", "wincred"}) {
    auto k = KeyringByName(name);
    ASSERT_TRUE(k);
    auto box = *(*k)->SecretBox();
    EXPECT_EQ(*box->Decrypt("plain token"), "plain token") << name;
    EXPECT_EQ(*box->Encrypt(""), "") << name;
    EXPECT_EQ(*box->Decrypt(""), "") << name;
  }
  EXPECT_EQ(winsim::CodeOf(winsim::Credentials().Read(kTarget)), winsim::ERROR_NOT_FOUND);

  KeyringPtr noop_keyring = InsecureNoopKeyring();
  auto noop = *noop_keyring->SecretBox();
  EXPECT_FALSE(noop->EncryptsTokens());
  EXPECT_EQ(*noop->Encrypt("t"), "t");
  // A prefixed text is refused by the pass-through box because it cannot open what another backend
  // sealed.
  Result<std::string> r = noop->Decrypt("v1::AAAA");
  EXPECT_TRUE(r.error().Is(ErrKeyringSystemError));
  EXPECT_EQ(r.error().Message(),
            "error interacting with system keyring: data was encrypted with a different keyring configuration and "
            "cannot be decrypted");
  EXPECT_EQ(InsecureNoopKeyring()->management()->RemoveSecretBoxKey().error().Message(),
            "not supported with noop keyring");

  auto dpapi = *KeyringByName("dpapi");
  auto dbox = *dpapi->SecretBox();
  auto sealed = dbox->Encrypt("secret");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(SecretBox::IsTokenEncrypted(*sealed));
  EXPECT_EQ(*dbox->Decrypt(*sealed), "secret");
  // The compat keyring's box is also a DPAPIBox and opens the dpapi keyring's output.
  EXPECT_EQ(*(*CompatKeyring()->SecretBox())->Decrypt(*sealed), "secret");
  EXPECT_EQ(dbox->Decrypt("v1::!!").error().Message(),
            "error interacting with system keyring: decoding \"!!\" failed: " + Base64Decode("!!").error().Message());
  // Protected under a different description, so the description check refuses it.
  auto other = winsim::ProtectDataDescribed("secret", "Someone Else");
  EXPECT_EQ(dbox->Decrypt("v1::" + Base64Encode(*other)).error().Message(), "input name does not match the stored name");
  // Bytes DPAPI cannot parse: the error matches the keyring sentinel and still carries the
  // simulated system code.
  auto garbled = dbox->Decrypt("v1::" + Base64Encode("not a blob"));
  EXPECT_TRUE(garbled.error().Is(ErrKeyringSystemError));
  EXPECT_EQ(winsim::CodeOf(garbled.error()), winsim::ERROR_INVALID_DATA);
  EXPECT_EQ(dpapi->GetPassword("SSH", "C:\\k").error().Message(),
            "Windows Data Protection API keyring does not implement password storage");
}

TEST_F(KeyringTest, CompatKeepsSSHPassphrasesOnly) {
  auto k = CompatKeyring();
  ASSERT_TRUE(k->StorePassword("SSH", "C:\\Users\\me\\.ssh\\id", "pass"));
  EXPECT_EQ(*k->GetPassword("SSH", "C:\\Users\\me\\.ssh\\id"), "pass");
  EXPECT_TRUE(winsim::Credentials().Read("SSH://C:/Users/me/.ssh/id"));
  EXPECT_EQ(k->GetPassword("RDP", "x").error().Message(), "only SSH passphrase keys are allowed with the compat keyring");
  EXPECT_EQ((*KeyringByName("wincred"))->StorePassword("SSH", "x", "y").error().Message(), "implement me");
}

TEST_F(KeyringTest, CredentialManagerKeyIsMadeOnceAndChecked) {
  auto k = *KeyringByName("wincred");
  auto box = *k->SecretBox();
  // Forty bytes pass the size check, but the missing key is reported first because Decrypt fetches
  // the key before decoding.
  Result<std::string> missing = box->Decrypt("v1::" + Base64Encode(std::string(40, 'x')));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrMissingSymmetricKey));
  EXPECT_EQ(missing.error().Message(), "missing symmetric key: not found in wincred");

  auto sealed = box->Encrypt("token");
  ASSERT_TRUE(sealed);
  auto stored = winsim::Credentials().Read(kTarget);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->persist, winsim::CRED_PERSIST_LOCAL_MACHINE);
  // "v1::" plus 128 hex digits from 64 random bytes.
  EXPECT_EQ(stored->blob.size(), 4u + 128u);
  EXPECT_TRUE(stored->blob.starts_with("v1::"));
  EXPECT_EQ(*box->Decrypt(*sealed), "token");
  // A "system" keyring reads the same credential and opens the text.
  EXPECT_EQ(*(*(*KeyringByName("system"))->SecretBox())->Decrypt(*sealed), "token");
  // Ten bytes cannot hold the nonce and MAC, so the generic decryption failure is returned.
  auto short_blob = box->Decrypt("v1::" + Base64Encode(std::string(10, 'x')));
  EXPECT_EQ(short_blob.error().Message(),
            "error interacting with system keyring: decryption failed (has your keyring/keychain configuration changed?)");

  // With force, a decrypt makes the key, then cannot open a foreign box.
  ASSERT_TRUE(winsim::Credentials().Delete(kTarget));
  // Force creates a new key, which cannot open a text sealed under the deleted one, so the error
  // is a system error rather than a missing key.
  auto forced = (*(*KeyringByName("wincred:force"))->SecretBox())->Decrypt(*sealed);
  EXPECT_TRUE(forced.error().Is(ErrKeyringSystemError));
  EXPECT_FALSE(forced.error().Is(ErrMissingSymmetricKey));
  EXPECT_TRUE(winsim::Credentials().Read(kTarget));

  struct Case {
    std::string stored;
    std::string error;
  };
  // A 31-byte key is refused by size, and a value without "v1::" by format, both through Parsed's
  // double wrapping.
  std::vector<Case> cases = {
      {"v1::" + std::string(62, 'a'),
       "error interacting with system keyring: could not parse encryption key in wincred: error interacting with "
       "system keyring: secret key is 31 bytes, want at least 32"},
      {std::string(128, 'a'),
       "error interacting with system keyring: could not parse encryption key in wincred: error interacting with "
       "system keyring: format of secret key is invalid - missing version"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(StoreKey(c.stored));
    auto r = (*(*KeyringByName("wincred"))->SecretBox())->Encrypt("x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrKeyringSystemError));
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// python3-nacl opens what the Credential Manager box seals, with the key
// read from Credential Manager.
TEST_F(KeyringTest, SealedTokensOpenWithPyNaCl) {
  // Skipped unless the system Python can import nacl.
  auto probe = RunProcess(Context::Background(), {.argv = {KX_SYSTEM_PYTHON, "-c", "import nacl.secret"}, .err = Stdio::kPipe});
  if (!probe || !probe->status.Success()) GTEST_SKIP() << "python3-nacl is not installed";
  KeyringPtr k = *KeyringByName("wincred");
  auto box = *k->SecretBox();
  // A control byte and non-ASCII bytes check that sealing is byte-exact.
  std::string plain = "bearer \x01 token ü";
  auto sealed = box->Encrypt(plain);
  ASSERT_TRUE(sealed);
  std::string key = winsim::Credentials().Read(kTarget)->blob;
  // The script mirrors ParseSecretKey and the blob layout: drop "v1::", decode hex and keep 32
  // bytes, then use the first 24 blob bytes as the nonce. It prints hex so the bytes compare
  // exactly.
  auto py = RunProcess(Context::Background(),
                       {.argv = {KX_SYSTEM_PYTHON, "-c",
                                 "import base64, sys, nacl.secret\n"
                                 "key = bytes.fromhex(sys.argv[1][4:])[:32]\n"
                                 "blob = base64.b64decode(sys.argv[2][4:])\n"
                                 "sys.stdout.write(nacl.secret.SecretBox(key).decrypt(blob[24:], blob[:24]).hex())\n",
                                 key, *sealed},
                        .out = Stdio::kPipe,
                        .err = Stdio::kPipe});
  ASSERT_TRUE(py && py->status.Success()) << (py ? py->err : "");
  EXPECT_EQ(py->out, HexEncode(plain));
}

TEST_F(KeyringTest, ContextCarriesTheKeyring) {
  Context bare = Context::Background();
  // A context with no keyring fails the same way through both accessors.
  EXPECT_TRUE(GetKeyring(bare).error().Is(ErrNoSystemKeyringDefined));
  EXPECT_TRUE(GetSecretBox(bare).error().Is(ErrNoSystemKeyringDefined));
  Context ctx = WithKeyring(bare, CompatKeyring());
  auto box = GetSecretBox(ctx);
  ASSERT_TRUE(box);
  // The compat keyring's DPAPI box reports that it really encrypts.
  EXPECT_TRUE((*box)->EncryptsTokens());
}

}  // namespace
}  // namespace kx::keyring
