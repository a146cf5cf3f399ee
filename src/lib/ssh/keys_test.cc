/*
 * Checks the key library against the system ssh-keygen, which Sh must be able to run. The
 * parameterised test makes key files with ssh-keygen, parses them, and rebuilds ssh-keygen's own
 * -l output from our bit count, kind name and fingerprints. It then signs and verifies with every
 * algorithm the key offers and writes an OpenSSH file for ssh-keygen -y to read back. The
 * certificate tests work both ways: keygen-made certificates are parsed and checked here, and one
 * signed here is listed by ssh-keygen -L. The last test hashes a known_hosts file with ssh-keygen
 * -H and parses every line.
 */
#include "lib/ssh/keys.h"

#include <gtest/gtest.h>

#include "lib/ssh/cert.h"
#include "lib/ssh/knownhosts.h"
#include "lib/ssh/test_util.h"

namespace kx::ssh {
namespace {

using testing::ReadFile;
using testing::Sh;
using testing::TempDir;

// One ssh-keygen run; `name` becomes the gtest parameter name through CaseName, so it must be
// unique and hold only letters, digits and underscores.
struct KeygenCase {
  std::string name;
  std::string args;  // type and size
  // Passed as "-m <format>"; when empty no -m is added and ssh-keygen writes its default OpenSSH
  // format.
  std::string format;  // "" (OpenSSH), "PEM", "PKCS8"
  // Empty means an unencrypted file. It is wrapped in single quotes in the shell command, so it
  // must not contain one.
  std::string passphrase;
};

std::string CaseName(const ::testing::TestParamInfo<KeygenCase>& i) { return i.param.name; }

class KeygenKeys : public ::testing::TestWithParam<KeygenCase> {};

TEST_P(KeygenKeys, ParseFingerprintSign) {
  const KeygenCase& c = GetParam();
  TempDir dir;
  std::string path = dir / "key";
  // -f writes the private key to `path` and the public line to `path`.pub; any -a in `args` sets
  // the passphrase KDF rounds.
  std::string cmd = "ssh-keygen -q " + c.args + " -C 'test comment' -N '" + c.passphrase + "' -f " + path +
                    (c.format.empty() ? "" : " -m " + c.format);
  ASSERT_EQ(Sh(cmd), 0) << cmd;

  auto line = ParseAuthorizedKey(ReadFile(path + ".pub"));
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_EQ(line->comment, "test comment");

  std::string want_sha, want_md5;
  ASSERT_EQ(Sh("ssh-keygen -l -E sha256 -f " + path + ".pub", &want_sha), 0);
  ASSERT_EQ(Sh("ssh-keygen -l -E md5 -f " + path + ".pub", &want_md5), 0);
  const PublicKey& pub = line->key;
  // ssh-keygen -l prints "bits fingerprint comment (KIND)\n", so one string comparison covers
  // Bits, KindName and the fingerprint together.
  auto expect_line = [&](const std::string& fp) {
    return std::to_string(pub.Bits()) + " " + fp + " test comment (" + pub.KindName() + ")\n";
  };
  EXPECT_EQ(expect_line(pub.FingerprintSHA256()), want_sha);
  EXPECT_EQ(expect_line(pub.FingerprintMD5()), want_md5);

  std::string text = ReadFile(path);
  // For encrypted files, a missing passphrase and a wrong one must each fail with its own error
  // before the right passphrase is tried.
  if (!c.passphrase.empty()) {
    auto none = ParsePrivateKey(text);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(kErrPassphraseRequired)) << none.error().Message();
    auto wrong = ParsePrivateKey(text, "not the passphrase");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().Is(kErrIncorrectPassphrase)) << wrong.error().Message();
  }
  auto priv = c.passphrase.empty() ? ParsePrivateKey(text) : ParsePrivateKey(text, c.passphrase);
  ASSERT_TRUE(priv) << priv.error().Message();
  EXPECT_EQ(priv->key.Public(), pub);
  // Only the OpenSSH format carries a comment, so PEM and PKCS#8 cases skip this check.
  if (c.format.empty()) {
    EXPECT_EQ(priv->comment, "test comment");
  }

  // Every offered algorithm must sign and verify. Changed data must fail with kErrBadSignature
  // itself, not with a parse error.
  for (const std::string& algo : SignatureAlgorithms(pub)) {
    auto sig = priv->key.Sign("data to sign", algo);
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_TRUE(pub.Verify("data to sign", *sig)) << algo;
    auto bad = pub.Verify("other data", *sig);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(kErrBadSignature));
  }

  // Our own OpenSSH-format output reads back in ssh-keygen.
  testing::WriteFile(dir / "ours", priv->key.MarshalOpenSSH("ours"));
  std::string derived;
  // ssh-keygen -y derives the public line from our private file, so the output must hold the same
  // key followed by the comment we wrote.
  ASSERT_EQ(Sh("ssh-keygen -y -f " + (dir / "ours"), &derived), 0);
  EXPECT_EQ(derived, pub.AuthorizedKey() + " ours\n");
}

// Covers the OpenSSH format with and without a passphrase for each key type, plus PEM and PKCS#8
// output. A small -a keeps the bcrypt_pbkdf rounds, and so decryption cost, low.
INSTANTIATE_TEST_SUITE_P(
    All, KeygenKeys,
    ::testing::Values(KeygenCase{"ed25519", "-t ed25519", "", ""},
                      KeygenCase{"ed25519_pass", "-t ed25519 -a 4", "", "secret words"},
                      KeygenCase{"rsa", "-t rsa -b 2048", "", ""},
                      KeygenCase{"rsa_pass", "-t rsa -b 2048 -a 2", "", "pw123456"},
                      KeygenCase{"ecdsa256", "-t ecdsa -b 256", "", ""},
                      KeygenCase{"ecdsa384_pass", "-t ecdsa -b 384 -a 2", "", "pw123456"},
                      KeygenCase{"ecdsa521", "-t ecdsa -b 521", "", ""},
                      KeygenCase{"dsa", "-t dsa", "", ""},
                      KeygenCase{"rsa_pem", "-t rsa -b 2048", "PEM", ""},
                      KeygenCase{"rsa_pem_pass", "-t rsa -b 2048", "PEM", "pw123456"},
                      KeygenCase{"ecdsa_pem", "-t ecdsa -b 384", "PEM", ""},
                      KeygenCase{"dsa_pem", "-t dsa", "PEM", ""},
                      KeygenCase{"rsa_pkcs8", "-t rsa -b 2048", "PKCS8", ""},
                      KeygenCase{"ecdsa_pkcs8_pass", "-t ecdsa -b 256", "PKCS8", "pw123456"}),
    CaseName);

TEST(AuthorizedKey, OptionsAndErrors) {
  auto k = PrivateKey::Generate(KeyKind::kEd25519);
  ASSERT_TRUE(k);
  // The command option holds spaces inside quotes, so the parser must not split there; the
  // options, key and comment must come back exactly.
  std::string line = "restrict,command=\"echo a b\" " + k->Public().AuthorizedKey() + " me@host";
  auto parsed = ParseAuthorizedKey(line);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->options, "restrict,command=\"echo a b\"");
  EXPECT_EQ(parsed->comment, "me@host");
  EXPECT_EQ(parsed->key, k->Public());

  // These must all be rejected: an empty line, a type with no blob, invalid base64, and an ed25519
  // blob under the name "ssh-rsa". substr(12) drops the 12 characters of "ssh-ed25519 ", leaving
  // only the base64.
  for (std::string bad : std::vector<std::string>{"", "ssh-ed25519", "ssh-ed25519 !!!!", "ssh-rsa " + k->Public().AuthorizedKey().substr(12)}) {
    EXPECT_FALSE(ParseAuthorizedKey(bad)) << bad;
  }
}

TEST(Certificate, ReadsKeygenCertificate) {
  TempDir dir;
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "ca")), 0);
  ASSERT_EQ(Sh("ssh-keygen -q -t ecdsa -N '' -f " + (dir / "user")), 0);
  // -n sets the principals, -z the serial and -V the validity window. force-command becomes a
  // critical option, and no-pty drops permit-pty from the default extensions.
  ASSERT_EQ(Sh("ssh-keygen -q -s " + (dir / "ca") +
                " -I 'key id' -n alice,bob -z 42 -V 20200101000000:20400101000000"
                " -O force-command=/bin/true -O no-pty " + (dir / "user.pub") + " 2>/dev/null"),
            0);
  auto line = ParseAuthorizedKey(ReadFile(dir / "user-cert.pub"));
  ASSERT_TRUE(line) << line.error().Message();
  const Certificate* c = line->key.Cert();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(line->key.Type(), "ecdsa-sha2-nistp256-cert-v01@openssh.com");
  EXPECT_EQ(c->key, ParseAuthorizedKey(ReadFile(dir / "user.pub"))->key);
  EXPECT_EQ(c->signature_key, ParseAuthorizedKey(ReadFile(dir / "ca.pub"))->key);
  EXPECT_EQ(c->serial, 42u);
  EXPECT_EQ(c->type, uint32_t(CertType::kUser));
  EXPECT_EQ(c->key_id, "key id");
  EXPECT_EQ(c->valid_principals, (std::vector<std::string>{"alice", "bob"}));
  // The expected values are the -V bounds as Unix seconds at UTC midnight.
  EXPECT_EQ(c->valid_after, 1577836800u);
  EXPECT_EQ(c->valid_before, 2208988800u);
  ASSERT_NE(c->CriticalOption("force-command"), nullptr);
  EXPECT_EQ(*c->CriticalOption("force-command"), CertOptionString("/bin/true"));
  EXPECT_TRUE(c->HasExtension("permit-port-forwarding"));
  EXPECT_FALSE(c->HasExtension("permit-pty"));

  auto now = std::chrono::system_clock::from_time_t(1700000000);
  // 1700000000 lies inside the window. Each bad case below breaks exactly one condition: the wrong
  // certificate type, an unlisted principal, 1500000000 before valid_after, and 2300000000 after
  // valid_before.
  EXPECT_TRUE(c->Check(CertType::kUser, "bob", now));
  struct Bad {
    CertType type;
    std::string principal;
    long when;
  } bad[] = {{CertType::kHost, "bob", 1700000000},
             {CertType::kUser, "carol", 1700000000},
             {CertType::kUser, "bob", 1500000000},
             {CertType::kUser, "bob", 2300000000}};
  for (auto& b : bad) {
    auto s = c->Check(b.type, b.principal, std::chrono::system_clock::from_time_t(b.when));
    ASSERT_FALSE(s) << b.principal << b.when;
    EXPECT_TRUE(s.error().Is(kErrCertInvalid));
  }
  // A flipped byte in the signed part breaks the CA signature.
  std::string blob = line->key.Blob();
  // The flipped byte may also make the blob unparsable, so the signature is checked only when
  // parsing still succeeds.
  blob[blob.size() / 3] ^= 1;
  auto tampered = PublicKey::FromBlob(blob);
  if (tampered) {
    EXPECT_FALSE(tampered->Cert()->VerifySignature());
  }
}

// Three CA types each sign four user key types, giving twelve certificates. Each must verify and
// match ssh-keygen -l, whose line shows the "-CERT" kind name and the certified key's fingerprint.
TEST(Certificate, EveryKeygenKeyAndCaType) {
  TempDir dir;
  for (std::string ca : {"ed25519", "rsa", "ecdsa"}) {
    ASSERT_EQ(Sh("ssh-keygen -q -t " + ca + " -N '' -f " + (dir / ("ca_" + ca))), 0);
    for (std::string user : {"ed25519", "rsa", "ecdsa", "dsa"}) {
      SCOPED_TRACE(ca + " signs " + user);
      std::string path = dir / (ca + "_" + user);
      ASSERT_EQ(Sh("ssh-keygen -q -t " + user + " -N '' -C c -f " + path), 0);
      ASSERT_EQ(Sh("ssh-keygen -q -s " + (dir / ("ca_" + ca)) + " -I id " + path + ".pub 2>/dev/null"), 0);
      auto line = ParseAuthorizedKey(ReadFile(path + "-cert.pub"));
      ASSERT_TRUE(line) << line.error().Message();
      ASSERT_NE(line->key.Cert(), nullptr);
      EXPECT_TRUE(line->key.Cert()->VerifySignature());
      std::string want;
      ASSERT_EQ(Sh("ssh-keygen -l -f " + path + "-cert.pub", &want), 0);
      EXPECT_EQ(std::to_string(line->key.Bits()) + " " + line->key.FingerprintSHA256() + " c (" +
                    line->key.KindName() + ")\n",
                want);
    }
  }
}

TEST(Certificate, OursReadByKeygen) {
  TempDir dir;
  auto ca = PrivateKey::Generate(KeyKind::kRsa, 2048);
  auto user = PrivateKey::Generate(KeyKind::kEd25519);
  ASSERT_TRUE(ca && user);
  Certificate c;
  c.key = user->Public();
  c.serial = 7;
  c.type = uint32_t(CertType::kHost);
  c.key_id = "host-7";
  c.valid_principals = {"example.test"};
  c.valid_after = 1600000000;
  // kCertTimeInfinity leaves the certificate with no upper bound on its validity.
  c.valid_before = kCertTimeInfinity;
  // Signing with rsa-sha2-256 rather than the key type's default lets the ssh-keygen -L output
  // below confirm which algorithm was used.
  auto cert = SignCertificate(c, *ca, "rsa-sha2-256");
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_TRUE(cert->Cert()->VerifySignature());
  testing::WriteFile(dir / "c.pub", cert->AuthorizedKey() + "\n");
  std::string out;
  ASSERT_EQ(Sh("ssh-keygen -L -f " + (dir / "c.pub"), &out), 0);
  EXPECT_NE(out.find("host certificate"), std::string::npos) << out;
  EXPECT_NE(out.find("Key ID: \"host-7\""), std::string::npos) << out;
  EXPECT_NE(out.find("Serial: 7"), std::string::npos) << out;
  EXPECT_NE(out.find("example.test"), std::string::npos) << out;
  EXPECT_NE(out.find("using rsa-sha2-256"), std::string::npos) << out;

  // WithCertificate must accept the certified user key and reject the CA's key.
  auto with = user->WithCertificate(*cert);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->Public(), *cert);
  EXPECT_FALSE(ca->WithCertificate(*cert));
}

TEST(KnownHosts, ParsesKeygenFiles) {
  TempDir dir;
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "k")), 0);
  std::string key = ReadFile(dir / "k.pub");
  // Drops the trailing newline of the .pub file before parsing.
  key.pop_back();
  auto want = ParseAuthorizedKey(key)->key;
  std::string blob = want.AuthorizedKey();
  // The file mixes a comment line, a blank line, two names on one line, a bracketed host:port with
  // a comment, and a @cert-authority marker.
  testing::WriteFile(dir / "known_hosts", "# comment\n\nexample.com,192.0.2.1 " + blob + "\n[host.test]:2222 " + blob +
                                              " a comment\n@cert-authority *.example.org " + blob + "\n");
  ASSERT_EQ(Sh("ssh-keygen -q -H -f " + (dir / "known_hosts") + " >/dev/null 2>&1"), 0);
  std::string text = ReadFile(dir / "known_hosts");
  std::vector<KnownHostsLine> entries;
  size_t start = 0;
  // Splits on newlines. For a last line with no newline, nl is npos, and substr takes the rest of
  // the text.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    auto l = ParseKnownHostsLine(std::string_view(text).substr(start, nl - start));
    ASSERT_TRUE(l) << l.error().Message();
    // Comment and blank lines parse to an empty result and add no entry.
    if (*l) entries.push_back(**l);
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  // ssh-keygen -H hashes every name of plain entries, one line per name.
  ASSERT_EQ(entries.size(), 4u) << text;
  // The first three entries are the two names split from one line and the bracketed host, all
  // hashed with the "|1|" prefix; the marker line keeps its plain pattern.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(entries[i].marker.empty());
    ASSERT_EQ(entries[i].hosts.size(), 1u);
    EXPECT_TRUE(entries[i].hosts[0].starts_with("|1|")) << entries[i].hosts[0];
    EXPECT_EQ(entries[i].key, want);
  }
  EXPECT_EQ(entries[2].comment, "a comment");
  EXPECT_EQ(entries[3].marker, "cert-authority");
  EXPECT_EQ(entries[3].hosts, std::vector<std::string>{"*.example.org"});

  // An unknown marker, a host alone, a type with no blob, and a blob too short to hold a key must
  // each be rejected as malformed or unsupported.
  for (std::string bad : std::vector<std::string>{"@bogus host " + blob, "hostonly", "host ssh-ed25519", "host ssh-ed25519 AAAA"}) {
    auto r = ParseKnownHostsLine(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(kErrMalformed) || r.error().Is(kErrUnsupportedKey)) << r.error().Message();
  }
}

}  // namespace
}  // namespace kx::ssh
