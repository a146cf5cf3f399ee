/*
 * Implements Windows keyring backends and picks one per run from a configured name.
 * FindKeyringName reads the machine registry value, then KXT_KEYRING, then the user registry
 * value. Choose normalises that name into a backend plus a one-letter user-agent tag, or runs a
 * self test that ends in ErrSelfTestDone. Every sealed text starts with "v1::". The Data
 * Protection boxes wrap a DPAPI blob, while the Credential Manager keyring seals with a libsodium
 * secretbox under a 32-byte key kept as a generic credential, made on demand under a file lock and
 * cached per instance. ProvideKeyring initialises libsodium, and the chosen keyring travels in a
 * Context that also hands out its box.
 */
#include "keyring/keyring.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "appdir/appdir.h"
#include "base/errorf.h"
#include "base/filelock.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/text.h"
#include "client/useragent/useragent.h"
#include "lib/log/logger.h"
#include "mkdirperms/mkdirperms.h"
#include "xsys/xwin/credman.h"
#include "xsys/xwin/registry.h"
#include "xsys/xwin/security.h"
#include "xsys/xwin/syscall.h"

namespace kx::keyring {

// Sentinels are matched with Is(), and their messages become the prefixes of the wrapped errors
// built below.
const Error ErrMissingSymmetricKey = Error::Sentinel("missing symmetric key");
const Error ErrNoSystemKeyringDefined = Error::Sentinel("no system keyring defined");
const Error ErrKeyringSystemError = Error::Sentinel("error interacting with system keyring");
const Error ErrInvalidKeyringType = Error::Sentinel("invalid keyring type");
// RunSelfTest returns this error carrying a SelfTestExit payload, whether the test passed or
// failed.
const Error ErrSelfTestDone = Error::Sentinel("keyring self test done");

namespace {

// Passed to CryptProtectData and compared again on decrypt, so blobs protected under any other
// description are refused.
constexpr std::string_view kDataDescription = "KXT Encrypted Data";
// Name of the generic credential that holds the secretbox key; every WinCredKeyring reads this
// same credential, whatever its force option.
constexpr std::string_view kKeyTarget = "com.ruvo.kxt-keyring.v1";
// A sealed blob is laid out as the 24-byte nonce, then libsodium's MAC and the ciphertext.
constexpr size_t kNonceSize = crypto_secretbox_NONCEBYTES;  // 24
constexpr size_t kKeySize = crypto_secretbox_KEYBYTES;      // 32
// How long SecretBoxKey waits for the keyring lock file before it gives up with an error.
constexpr Duration kKeyLockTimeout = std::chrono::seconds(30);

// The machine value is read first and, when non-empty, overrides both KXT_KEYRING and the user
// value.
constexpr xsys::xwin::StringValueLocation keyringMachineLocation{xsys::xwin::HKEY_LOCAL_MACHINE,
                                                                 "Software\\Kestrix\\KXT", "Keyring"};
constexpr xsys::xwin::StringValueLocation keyringUserLocation{xsys::xwin::HKEY_CURRENT_USER, "Software\\Kestrix\\KXT",
                                                              "Keyring"};

// "<sentinel>: <rest>" that Is() both the sentinel and `inner`.
Error SystemError(std::string_view rest, const Error& inner) {
  return Error::Join({ErrKeyringSystemError, inner}).Embed(fmt::format("{}: {}", ErrKeyringSystemError.Message(), rest));
}
// For failures with no underlying error, so Is() matches only ErrKeyringSystemError.
Error SystemError(std::string_view rest) {
  return ErrKeyringSystemError.Embed(fmt::format("{}: {}", ErrKeyringSystemError.Message(), rest));
}

// Used only in debug logs; any root other than the machine hive prints as HKEY_CURRENT_USER, which
// covers the two locations above.
std::string LocationText(const xsys::xwin::StringValueLocation& l) {
  return fmt::format("{{Root:{} Path:{} ValueName:{}}}",
                     l.Root == xsys::xwin::HKEY_LOCAL_MACHINE ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER", l.Path,
                     l.ValueName);
}

// Management for backends that support none of it. Both removals fail with the text given at
// construction, and SetServicePrefix is ignored.
class RefusingManagement final : public Management {
 public:
  explicit RefusingManagement(std::string text) : text_(std::move(text)) {}
  Result<void> RemovePassword(std::string_view, std::string_view) override { return Error(text_); }
  Result<void> RemoveSecretBoxKey() override { return Error(text_); }
  void SetServicePrefix(std::string_view) override {}

 private:
  std::string text_;
};

// Pass-through box. Encrypt returns the plaintext unchanged, so EncryptsTokens is false. Decrypt
// refuses any "v1::" text, such as "v1::AAAA", because another backend sealed it.
class NoopSecretBox final : public SecretBox {
 public:
  Result<std::string> Decrypt(std::string_view text) override {
    if (IsTokenEncrypted(text))
      return SystemError("data was encrypted with a different keyring configuration and cannot be decrypted");
    return std::string(text);
  }
  Result<std::string> Encrypt(std::string_view plaintext) override { return std::string(plaintext); }
  bool EncryptsTokens() const override { return false; }
};

// Keyring with no protection: a pass-through box and refusing management.
class NoopKeyring final : public Keyring {
 public:
  std::string Description() const override { return "insecureNoOpKeyring()"; }
  Result<std::string> GetPassword(std::string_view, std::string_view) override { return Error("implement me"); }
  Result<keyring::SecretBox*> SecretBox() override { return &box_; }
  Result<void> StorePassword(std::string_view, std::string_view, std::string_view) override {
    return Error("implement me");
  }
  Management* management() override { return &mgmt_; }

 private:
  NoopSecretBox box_;
  RefusingManagement mgmt_{"not supported with noop keyring"};
};

// The Data Protection box: blobs bound to the Windows account.
class DPAPIBox final : public SecretBox {
 public:
  Result<std::string> Encrypt(std::string_view plaintext) override {
    // Empty input skips DPAPI and gets no prefix, so Decrypt later returns it unchanged as plain
    // text.
    if (plaintext.empty()) return std::string();
    // The UI-forbidden flag makes the call fail instead of showing a prompt.
    auto blob = xsys::xwin::CryptProtectData(plaintext, kDataDescription, xsys::xwin::CRYPTPROTECT_UI_FORBIDDEN);
    if (!blob) {
      // Keeping the original error inside lets callers still test its system code (the tests check
      // ERROR_INVALID_DATA), while SystemError also makes it match ErrKeyringSystemError.
      Error inner = blob.error().Embed("unable to protect data: " + blob.error().Message());
      return SystemError("could not protect data: " + inner.Message(), inner);
    }
    return std::string(kVersionPrefix) + Base64Encode(*blob);
  }

  Result<std::string> Decrypt(std::string_view text) override {
    // Unprefixed text is taken as a value stored before encryption and passed back unchanged.
    if (!IsTokenEncrypted(text)) return std::string(text);
    std::string_view encoded = text.substr(kVersionPrefix.size());
    auto blob = Base64Decode(encoded);
    // Both the base64 error and ErrKeyringSystemError stay matchable through Is().
    if (!blob) return SystemError(fmt::format("decoding {} failed: {}", Quote(encoded), blob.error().Message()), blob.error());
    auto out = xsys::xwin::CryptUnprotectData(*blob, xsys::xwin::CRYPTPROTECT_UI_FORBIDDEN);
    if (!out) {
      Error inner = out.error().Embed("unable to unprotect data: " + out.error().Message());
      return SystemError("could not unprotect data: " + inner.Message(), inner);
    }
    // A blob protected with a different description is refused here with a plain error that does
    // not match ErrKeyringSystemError.
    if (out->Description != kDataDescription) return Error("input name does not match the stored name");
    return std::move(out->Data);
  }

  bool EncryptsTokens() const override { return true; }

  // Encrypt, decrypt, compare.
  Result<void> PerformSimpleTest() {
    // The timestamp makes each run's input differ, so a stale result cannot pass as a match.
    std::string plain = "test-data at " + FormatRFC3339Nano(SystemClock().Now());
    auto enc = Encrypt(plain);
    if (!enc) return enc.error().Embed("failed to encrypt data: " + enc.error().Message());
    // DecryptBytes forwards to Decrypt, so this round trip goes through the same prefix and
    // description checks as real data.
    auto dec = DecryptBytes(*enc);
    if (!dec) return dec.error().Embed(fmt::format("failed to decrypt {}: {}", Quote(*enc), dec.error().Message()));
    if (*dec != plain)
      return Errorf("original data of {} encrypted as {} but decrypted as {} which does not match", Quote(plain),
                    Quote(*enc), Quote(*dec));
    return Ok();
  }
};

// Box-only keyring: password storage and management are refused. box() exposes the concrete
// DPAPIBox so the self test can reach PerformSimpleTest.
class DPAPIKeyring final : public Keyring {
 public:
  std::string Description() const override { return "dpapi()"; }
  Result<std::string> GetPassword(std::string_view, std::string_view) override { return Refused(); }
  Result<keyring::SecretBox*> SecretBox() override { return &box_; }
  Result<void> StorePassword(std::string_view, std::string_view, std::string_view) override { return Refused(); }
  Management* management() override { return &mgmt_; }
  DPAPIBox& box() { return box_; }

 private:
  static Error Refused() { return Error("Windows Data Protection API keyring does not implement password storage"); }
  DPAPIBox box_;
  RefusingManagement mgmt_{"not supported with dpapi keyring"};
};

// Keeps passphrases only for service "SSH", through the xwin SSH password helpers keyed by user.
// Its box is a DPAPIBox, so texts sealed by the dpapi keyring open here too, and the reverse.
class CompatKeyringImpl final : public Keyring {
 public:
  std::string Description() const override { return "compatKeyring()"; }
  Result<std::string> GetPassword(std::string_view service, std::string_view user) override {
    if (service != "SSH") return Error("only SSH passphrase keys are allowed with the compat keyring");
    return xsys::xwin::GetSSHPassword(user);
  }
  Result<keyring::SecretBox*> SecretBox() override { return &box_; }
  Result<void> StorePassword(std::string_view service, std::string_view user, std::string_view password) override {
    if (service != "SSH") return Error("only SSH passphrase keys are allowed with the compat keyring");
    return xsys::xwin::SaveSSHPassword(user, password);
  }
  Management* management() override { return &mgmt_; }

 private:
  DPAPIBox box_;
  RefusingManagement mgmt_{"not supported with compat keyring"};
};

// Expects "v1::" plus hex, needs at least 32 decoded bytes and returns the first 32.
// CreateSecretKey writes 64 random bytes as 128 hex digits, so half of them go unused. 62 hex
// digits decode to 31 bytes and are refused.
Result<std::string> ParseSecretKey(std::string_view text) {
  if (!text.starts_with(kVersionPrefix)) return SystemError("format of secret key is invalid - missing version");
  auto key = HexDecode(text.substr(kVersionPrefix.size()));
  if (!key) return SystemError("could not decode secret key: " + key.error().Message(), key.error());
  // A shorter key would be padded with zeros into a weak one.
  if (key->size() < kKeySize) return SystemError(fmt::format("secret key is {} bytes, want at least {}", key->size(), kKeySize));
  return key->substr(0, kKeySize);
}

// Random-source exceptions and short reads are turned into errors instead of a weak or partial
// key. The result is "v1::" plus 128 hex digits, which ParseSecretKey accepts.
Result<std::string> CreateSecretKey() {
  std::string raw;
  try {
    raw = CryptoRand().Bytes(64);
  } catch (...) {
    return SystemError("could not generate random key: random source failed");
  }
  if (raw.size() != 64) return SystemError("could not generate random key: short read");
  return std::string(kVersionPrefix) + HexEncode(raw);
}

// The Credential Manager keyring: a secretbox key kept as a generic
// credential, read (or made) once per run.
class WinCredKeyring final : public Keyring, public keyring::SecretBox {
 public:
  WinCredKeyring(bool force) : always_force_create_(force) {}

  std::string Description() const override {
    return fmt::format("wincred(force={})", always_force_create_ ? "true" : "false");
  }
  Result<std::string> GetPassword(std::string_view, std::string_view) override { return Error("implement me"); }
  Result<keyring::SecretBox*> SecretBox() override { return static_cast<keyring::SecretBox*>(this); }
  Result<void> StorePassword(std::string_view, std::string_view, std::string_view) override {
    return Error("implement me");
  }
  Management* management() override { return &mgmt_; }

  Result<std::string> Encrypt(std::string_view plaintext) override {
    if (plaintext.empty()) return std::string();
    // mu_ serialises the key load, so concurrent first calls read or create the credential only
    // once per instance.
    MutexLock lock(mu_);
    // Encrypt passes true, so the first seal creates the key when the credential is absent.
    KX_ASSIGN_OR_RETURN(const std::string* key, BoxKey(true));
    std::string nonce;
    try {
      // A fresh random nonce for each call; reusing one with the same key would break secretbox's
      // guarantees.
      nonce = CryptoRand().Bytes(kNonceSize);
    } catch (...) {
      return SystemError("encryption failed: random source failed");
    }
    if (nonce.size() != kNonceSize) return SystemError("encryption failed: short read");
    // For "token" (5 bytes) this is 24 + 16 + 5 = 45 bytes, which base64 turns into 60 characters,
    // 64 with "v1::".
    std::string out(kNonceSize + crypto_secretbox_MACBYTES + plaintext.size(), '\0');
    std::copy(nonce.begin(), nonce.end(), out.begin());
    // Writes the MAC and then the ciphertext just after the nonce.
    crypto_secretbox_easy(U(out.data() + kNonceSize), U(plaintext.data()), plaintext.size(), U(nonce.data()),
                          U(key->data()));
    return std::string(kVersionPrefix) + Base64Encode(out);
  }

  Result<std::string> Decrypt(std::string_view text) override {
    if (!IsTokenEncrypted(text)) return std::string(text);
    MutexLock lock(mu_);
    // Passes false: without force, a missing key gives ErrMissingSymmetricKey rather than a new
    // key that could not open the text anyway. The key is fetched before decoding, so that error
    // comes first even for malformed input.
    KX_ASSIGN_OR_RETURN(const std::string* key, BoxKey(false));
    std::string_view encoded = text.substr(kVersionPrefix.size());
    auto blob = Base64Decode(encoded);
    if (!blob) return SystemError(fmt::format("decoding {} failed: {}", Quote(encoded), blob.error().Message()), blob.error());
    std::string plain;
    // Blobs shorter than nonce plus MAC (40 bytes) cannot be opened and fall through to the same
    // failure as a bad MAC; for example, 10 bytes fails here.
    if (blob->size() >= kNonceSize + crypto_secretbox_MACBYTES) {
      plain.resize(blob->size() - kNonceSize - crypto_secretbox_MACBYTES);
      // open_easy checks the MAC and returns nonzero for a wrong key or altered data, leaving
      // plain unused.
      if (crypto_secretbox_open_easy(U(plain.data()), U(blob->data() + kNonceSize), blob->size() - kNonceSize,
                                     U(blob->data()), U(key->data())) == 0)
        return plain;
    }
    log::WithField("encryptedText", std::string(text)).Debug("decryption failed");
    return SystemError("decryption failed (has your keyring/keychain configuration changed?)");
  }

  bool EncryptsTokens() const override { return true; }

  // Reads or creates the credential directly, under the lock, without filling the key_ cache.
  Result<void> PerformSimpleTest() {
    MutexLock lock(mu_);
    auto key = SecretBoxKey(true);
    if (!key) return key.error().Embed("test failed: " + key.error().Message());
    if (key->empty()) return Error("test failed: empty result returned from Wincred");
    return Ok();
  }

 private:
  // libsodium takes unsigned char pointers; these cast std::string storage without copying.
  static unsigned char* U(char* p) { return reinterpret_cast<unsigned char*>(p); }
  static const unsigned char* U(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

  // The cached key, made on first use.
  Result<const std::string*> BoxKey(bool create_if_needed) KX_REQUIRES(mu_) {
    if (!key_) {
      KX_ASSIGN_OR_RETURN(std::string k, SecretBoxKey(create_if_needed));
      key_ = std::move(k);
    }
    return &*key_;
  }

  // missing is set only for ERROR_NOT_FOUND, with an empty result; any other credential error is
  // wrapped and returned.
  Result<std::string> ReadKey(bool* missing) {
    *missing = false;
    auto cred = xsys::xwin::ReadGenericCredential(kKeyTarget);
    if (cred) return std::move(cred->CredentialBlob);
    if (xsys::xwin::IsErrno(cred.error(), xsys::xwin::ERROR_NOT_FOUND)) {
      *missing = true;
      return std::string();
    }
    return SystemError("wincred error: " + cred.error().Message(), cred.error());
  }

  // A stored value that fails to parse becomes a nested system error, and the tests check the full
  // doubled prefix.
  static Result<std::string> Parsed(const std::string& stored) {
    auto key = ParseSecretKey(stored);
    if (!key) return SystemError("could not parse encryption key in wincred: " + key.error().Message(), key.error());
    return key;
  }

  // Reads the credential and parses it when present. When it is absent and neither
  // create_if_needed nor force is set, it reports ErrMissingSymmetricKey. Otherwise it takes the
  // lock, re-reads, and only then creates, stores and returns a new key.
  Result<std::string> SecretBoxKey(bool create_if_needed) {
    bool missing = false;
    KX_ASSIGN_OR_RETURN(std::string stored, ReadKey(&missing));
    if (!missing) return Parsed(stored);
    if (!create_if_needed && !always_force_create_) return ErrMissingSymmetricKey.Embed(
        ErrMissingSymmetricKey.Message() + ": not found in wincred");
    // Two processes making the key at once would each seal with their own;
    // the second re-reads under the lock and takes the first one's key.
    std::optional<FileLock> lock;
    // With no data directory no lock is taken, and the key is created without the re-read.
    std::string dir = appdir::Current.Data;
    if (!dir.empty()) {
      // The directory is created with mode 0700 before the lock file is placed inside it.
      KX_TRY(mkdirperms::MakeDirsWithPerms(dir, 0700));
      KX_ASSIGN_OR_WRAP(FileLock l, FileLock::Acquire(Context::Background(), dir + "/keyring.lock", kKeyLockTimeout),
                        "lock keyring");
      // The lock lives in the optional until the function returns, so it covers the credential
      // write below.
      lock.emplace(std::move(l));
      // Another process may have written the key while this one waited, so its key is used instead
      // of a second one.
      KX_ASSIGN_OR_RETURN(stored, ReadKey(&missing));
      if (!missing) return Parsed(stored);
    }
    KX_ASSIGN_OR_RETURN(std::string text, CreateSecretKey());
    xsys::xwin::GenericCredential cred;
    cred.TargetName = std::string(kKeyTarget);
    cred.CredentialBlob = text;
    // The tests expect this to be stored as CRED_PERSIST_LOCAL_MACHINE.
    cred.Persist = 2;
    if (Result<void> s = xsys::xwin::WriteGenericCredential(cred); !s)
      return SystemError("could add encryption key to wincred: " + s.error().Message(), s.error());
    // Parses the text just written rather than reading it back from Credential Manager.
    return Parsed(text);
  }

  // Set from the "force" option; makes Decrypt and the self test create a missing key.
  const bool always_force_create_;
  RefusingManagement mgmt_{"not supported with wincred keyring"};
  Mutex mu_;
  // The parsed 32-byte key, filled by BoxKey.
  std::optional<std::string> key_ KX_GUARDED_BY(mu_);
};

// Type tag under which the keyring is stored in a Context.
struct KeyringCtxKey {
  using Type = KeyringPtr;
};

// Keeps empty fields and does not trim: "a,,b" gives {"a", "", "b"}, and "" gives {""}.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (size_t p = 0;;) {
    size_t e = s.find(sep, p);
    out.emplace_back(s.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p));
    if (e == std::string_view::npos) return out;
    p = e + 1;
  }
}

// The process ends in the program, which owns the exit code.
template <typename Test>
Error RunSelfTest(std::string_view banner, Test test) {
  // Prints the banner and the outcome to stderr and returns ErrSelfTestDone with exit code 1 on
  // failure or 0 on success. Because even success comes back as an error, the caller gets no
  // keyring and stops.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(banner.size()), banner.data());
  Result<void> s = test();
  if (!s) {
    std::fprintf(stderr, "error: %s\n", s.error().Message().c_str());
    return ErrSelfTestDone.WithPayload(SelfTestExit{1});
  }
  std::fprintf(stderr, "Test successful (we recommend running this at least twice).\n");
  return ErrSelfTestDone.WithPayload(SelfTestExit{0});
}

// A failed or empty registry read is logged at debug level and falls through to the next source;
// nullopt means no source named a keyring.
std::optional<std::string> FindKeyringName() {
  auto machine = xsys::xwin::ReadStringValue(keyringMachineLocation);
  if (!machine) {
    log::WithFields({{"entry", LocationText(keyringMachineLocation)}, {"error", machine.error()}})
        .Debug("failed to open machine location registry key");
  } else if (!machine->empty()) {
    return *machine;
  }
  // KXT_KEYRING sits between the two registry values; a whitespace-only value counts as set and
  // later fails in Choose.
  if (std::string env = xsys::xwin::Getenv("KXT_KEYRING"); !env.empty()) return env;
  auto user = xsys::xwin::ReadStringValue(keyringUserLocation);
  if (!user) {
    log::WithFields({{"entry", LocationText(keyringUserLocation)}, {"error", user.error()}})
        .Debug("failed to open user location registry key");
  } else if (!user->empty()) {
    return *user;
  }
  return std::nullopt;
}

// letter is the user-agent "k" attribute for the choice.
struct Chosen {
  KeyringPtr keyring;
  const char* letter;
};

Result<Chosen> Choose(std::string_view raw) {
  std::string name(raw);
  // Trims ASCII whitespace and lowercases, so "  WinCred:FORCE " becomes "wincred:force"; an
  // all-blank name becomes "".
  size_t b = name.find_first_not_of(" \t\r\n\f\v");
  name = b == std::string::npos ? "" : name.substr(b, name.find_last_not_of(" \t\r\n\f\v") - b + 1);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t colon = name.find(':');
  // Without a colon, substr(0, npos) makes the whole name the type, and there are no options.
  std::string type = name.substr(0, colon);
  std::vector<std::string> opts = colon == std::string::npos ? std::vector<std::string>{} : Split(name.substr(colon + 1), ',');
  // Options must match exactly: in "system:force, test" the second option is " test", so no self
  // test runs.
  bool force = std::find(opts.begin(), opts.end(), "force") != opts.end();
  bool test = std::find(opts.begin(), opts.end(), "test") != opts.end();

  // noop and compat ignore any options.
  if (type == "noop") return Chosen{InsecureNoopKeyring(), "n"};
  if (type == "compat") return Chosen{CompatKeyring(), "c"};
  if (type == "dpapi") {
    auto k = std::make_shared<DPAPIKeyring>();
    // With "test", the self-test error is returned in place of a keyring.
    if (test) return RunSelfTest("Performing Windows Data Protection API test", [&] { return k->box().PerformSimpleTest(); });
    return Chosen{k, "p"};
  }
  if (type == "system" || type == "wincred") {
    auto k = std::make_shared<WinCredKeyring>(force);
    if (test) return RunSelfTest("Performing Windows Credential Manager test", [&] { return k->PerformSimpleTest(); });
    // system and wincred build the same backend; only the letter differs.
    return Chosen{k, type == "system" ? "s" : "w"};
  }
  // Names of backends from other platforms get their own errors; anything else, including "",
  // gives ErrInvalidKeyringType.
  if (type == "dbus") return Error("D-Bus Keyring not supported on this platform");
  if (type == "yubiv1") return Error("yubikey is not supported on this platform");
  if (type == "keychain") return Error("macOS Keychain not supported on this platform");
  return ErrInvalidKeyringType.Embed(
      fmt::format("{}: no such keyring implementation {}", ErrInvalidKeyringType.Message(), Quote(type)));
}

}  // namespace

KeyringPtr InsecureNoopKeyring() { return std::make_shared<NoopKeyring>(); }
KeyringPtr CompatKeyring() { return std::make_shared<CompatKeyringImpl>(); }
KeyringPtr SystemKeyring(std::string_view description) {
  // The description is not trimmed or lowercased. Without a colon, find gives npos, npos + 1 wraps
  // to 0, and the whole text is split. The colon check below keeps "force" alone from counting,
  // while "wincred:force" sets it.
  auto opts = Split(description.substr(std::min(description.size(), description.find(':') + 1)), ',');
  return std::make_shared<WinCredKeyring>(description.find(':') != std::string_view::npos &&
                                          std::find(opts.begin(), opts.end(), "force") != opts.end());
}

// Unlike ProvideKeyring, this neither initialises libsodium nor sets the user-agent attribute.
Result<KeyringPtr> KeyringByName(std::string_view name) {
  KX_ASSIGN_OR_RETURN(Chosen c, Choose(name));
  return c.keyring;
}

Result<KeyringPtr> ProvideKeyring() {
  // sodium_init returns a negative value only on failure; repeated calls after a success are
  // accepted.
  if (sodium_init() < 0) return SystemError("could not initialise the secretbox library");
  std::optional<std::string> name = FindKeyringName();
  // With no configured name, compat is used with an upper-case "C", which keeps it apart from an
  // explicit "compat" ("c").
  Chosen chosen{CompatKeyring(), "C"};
  if (name) {
    // A failed choice, including a self test, returns before the user-agent attribute is touched.
    KX_ASSIGN_OR_RETURN(chosen, Choose(*name));
  }
  client::useragent::Default().SetAttribute("k", chosen.letter);
  return chosen.keyring;
}

Context WithKeyring(const Context& ctx, KeyringPtr k) { return WithValue<KeyringCtxKey>(ctx, std::move(k)); }

Result<KeyringPtr> GetKeyring(const Context& ctx) {
  const KeyringPtr* k = ctx.Value<KeyringCtxKey>();
  // A stored null pointer counts as no keyring.
  if (k == nullptr || *k == nullptr) return ErrNoSystemKeyringDefined;
  return *k;
}

Result<std::shared_ptr<keyring::SecretBox>> GetSecretBox(const Context& ctx) {
  KX_ASSIGN_OR_RETURN(KeyringPtr k, GetKeyring(ctx));
  KX_ASSIGN_OR_RETURN(keyring::SecretBox * box, k->SecretBox());
  // The aliasing constructor shares ownership of the keyring while pointing at its box, so the box
  // cannot outlive its owner.
  return std::shared_ptr<keyring::SecretBox>(k, box);
}

}  // namespace kx::keyring
