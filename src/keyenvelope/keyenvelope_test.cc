/*
 * Tests the sealed layout and key checks of the GCM envelope, the byte form of the additional
 * data, and a provider round trip with each of its refusals. They also check that a key sealed by
 * ca::EncryptDMKeyMarshalled opens with Python's cryptography package, reading the message through
 * protoc-generated Python code.
 */
#include "keyenvelope/keyenvelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ca/ca.h"
#include "certcodec/certcodec.h"
#include "crypto/crypto.h"
#include "keyenvelope/pb.pb.h"

namespace kx::keyenvelope {
namespace {

using ::testing::HasSubstr;

// Each call returns a new 2048-bit RSA pair.
ossl::Key RSA() {
  auto k = crypto::GenerateRSAKeyPair(2048);
  EXPECT_TRUE(k);
  return *k;
}

// 28 bytes is the 12-byte nonce plus the 16-byte tag around an empty ciphertext. Two seals of
// "payload" differ by nonce, and changing the id to "m2" fails authentication.
TEST(Envelope, SealedFormAndKeyChecks) {
  AES256GCMEnvelope env;
  std::string key = *env.GenerateKey();
  ASSERT_EQ(key.size(), 32u);
  EncryptionContext ec{{{"id", "m1"}}};
  auto empty = env.Encrypt(key, "", ec);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_EQ(*env.Decrypt(key, *empty, ec), "");
  auto a = env.Encrypt(key, "payload", ec), b = env.Encrypt(key, "payload", ec);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*env.Decrypt(key, *a, ec), "payload");
  EXPECT_FALSE(env.Decrypt(key, *a, EncryptionContext{{{"id", "m2"}}}));
  // A 31-byte key is refused, and the 5-byte input "short" is below the 12-byte nonce size.
  EXPECT_EQ(env.Encrypt(key.substr(1), "x", ec).error().Message(), "aes256gcmenvelope: invalid key size");
  EXPECT_EQ(env.Decrypt(key, "short", ec).error().Message(), "aes256gcmenvelope: ciphertext too short");
  EXPECT_EQ(GetEnvelope(7).error().Message(), "invalid envelope type: 7");
}

// Keys come out in byte order, the absent value as null, and <, & and > escaped.
TEST(EncryptionContext, AdditionalData) {
  EXPECT_EQ((EncryptionContext{{{"id", "m1"}}}.AdditionalData()), R"({"id":"m1"})");
  EXPECT_EQ((EncryptionContext{{{"z", std::nullopt}, {"a", "<&>"}, {"id", "x"}}}.AdditionalData()),
            R"({"a":"\u003c\u0026\u003e","id":"x","z":null})");
}

TEST(Provider, RoundTripAndRefusals) {
  ossl::Key k1 = RSA(), k2 = RSA();
  // Each Kms gets a private key with its matching public key; seal_only gets only k1's public key.
  auto kms1 = MakeDirectRSAKMS(k1, *k1.Public());
  auto kms2 = MakeDirectRSAKMS(k2, *k2.Public());
  auto seal_only = MakeDirectRSAKMS(ossl::Key(), *k1.Public());
  ASSERT_TRUE(kms1 && kms2 && seal_only);
  EXPECT_EQ(MakeDirectRSAKMS(k1, ossl::Key()).error().Message(), "rsakms: pubkey is required");
  // 59 characters of digest (20 hex pairs and 19 colons) plus the 4 of "::v1".
  EXPECT_EQ((*kms1)->KeyID().size(), 59u + 4u);
  EXPECT_TRUE((*kms1)->KeyID().ends_with("::v1"));

  auto p1 = *MakeKmsProvider(*kms1);
  auto p2 = *MakeKmsProvider(*kms2);
  auto sealer = *MakeKmsProvider(*seal_only);
  const Context ctx = Context::Background();
  EXPECT_EQ(p1->Encrypt(ctx, "", "x", {}).error().Message(), "kmsprovider: id is required");
  // seal_only shares k1's public key and so its KeyID, which is why p1 finds its record and opens
  // what sealer made.
  auto sealed = sealer->Encrypt(ctx, "m1", "secret payload", {});
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(*p1->Decrypt(ctx, **sealed, {}), "secret payload");
  // sealer finds its record but holds no private key.
  EXPECT_TRUE(Is(sealer->Decrypt(ctx, **sealed, {}).error(), NoPrivateKeyConfiguredErr));
  // p2 looks up its own id and finds no record.
  EXPECT_EQ(p2->Decrypt(ctx, **sealed, {}).error().Message(),
            "kmsprovider: providerId " + (*kms2)->KeyID() + " doesn't match envelope");
  // The message's only record. SingleDecrypt skips the lookup, so this fails on the provider id
  // check instead.
  const auto& record = (*sealed)->encrypted_data_keys().begin()->second;
  EXPECT_EQ(p2->SingleDecrypt(ctx, record, **sealed, {}).error().Message(),
            "kmsprovider: provider id " + (*kms2)->KeyID() + " doesn't match " + (*kms1)->KeyID());
  // Changing the id changes the additional data, so unwrapping fails.
  pb::EncryptedData moved = **sealed;
  moved.set_id("m2");
  EXPECT_FALSE(p1->Decrypt(ctx, moved, {}));
  // Type 3 is rejected by the message's envelope check before any RSA work.
  pb::EncryptedData odd = **sealed;
  odd.set_envelope_type(static_cast<pb::EnvelopeType>(3));
  EXPECT_EQ(p1->Decrypt(ctx, odd, {}).error().Message(), "multikms: unsupported envelope type 3");

  auto report = (*seal_only)->Check(ctx);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, "Public Key: " + (*kms1)->KeyID() + "\nPrivate Key: not configured\n");
  EXPECT_THAT(*(*kms1)->Check(ctx), HasSubstr("\nPrivate Key: "));
  // k2's private key with k1's public key gives different digests.
  EXPECT_EQ((*MakeDirectRSAKMS(k2, *k1.Public()))->Check(ctx).error().Message(), "public/private key mismatch");
}

// Opens a sealed offline-group key the way the activation key's holder does,
// with python3-cryptography and python3-protobuf.
constexpr const char* kOpen = R"(
import json, sys
sys.path.insert(0, sys.argv[1])
import pb_pb2
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
msg = pb_pb2.EncryptedData()
msg.ParseFromString(open(sys.argv[2], 'rb').read())
if len(sys.argv) > 4:
    msg.id = sys.argv[4]
key = serialization.load_pem_private_key(open(sys.argv[3], 'rb').read(), None)
(pid, rec), = msg.encrypted_data_keys.items()
assert pid == rec.provider_id and not msg.team_id and msg.updated_at == 0 and msg.envelope_type == 0
aad = json.dumps({"id": msg.id}, separators=(',', ':')).encode()
oaep = padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=aad)
wrap = key.decrypt(rec.encrypted_data_key, oaep)
dk = AESGCM(wrap).decrypt(rec.encrypted_data[:12], rec.encrypted_data[12:], aad)
sys.stdout.write(AESGCM(dk).decrypt(msg.encrypted_data[:12], msg.encrypted_data[12:], aad).decode())
)";

// Runs cmd through the shell and collects all its standard output. status receives pclose's wait
// status, which is non-zero when the command fails.
std::string Output(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// The script rebuilds the additional data from "id" alone, so it opens the message only if the
// context holds nothing but the id. The payload must come out as the PEM of ca_key.
TEST(OfflineGroupKey, OpensWithPythonCryptography) {
  char tmpl[] = "/tmp/kx-keyenvelope-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  ossl::Key activation = RSA(), ca_key = RSA();
  auto wire = ca::EncryptDMKeyMarshalled(ca_key, *activation.Public());
  ASSERT_TRUE(wire) << wire.error().Message();
  pb::EncryptedData msg;
  ASSERT_TRUE(msg.ParseFromString(*wire));
  EXPECT_EQ(msg.id().size(), 36u);
  ASSERT_EQ(msg.encrypted_data_keys_size(), 1);

  std::ofstream(dir + "/sealed.bin", std::ios::binary) << *wire;
  std::ofstream(dir + "/activation.pem") << certcodec::MarshalRSAPrivateKey(activation);
  std::ofstream(dir + "/open.py") << kOpen;
  // protoc writes the pb_pb2 module into dir, which the script adds to its import path.
  ASSERT_EQ(std::system(("protoc -I" KEYENVELOPE_PROTO_DIR " --python_out=" + dir + " pb.proto").c_str()), 0);
  const std::string cmd = "/usr/bin/python3 " + dir + "/open.py " + dir + " " + dir + "/sealed.bin " + dir +
                          "/activation.pem";
  int status = 0;
  EXPECT_EQ(Output(cmd, &status), certcodec::MarshalRSAPrivateKey(ca_key));
  EXPECT_EQ(status, 0);
  // A different id as the fourth argument changes the additional data, so the script must fail;
  // its traceback is discarded.
  Output(cmd + " another-id 2>/dev/null", &status);
  EXPECT_NE(status, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kx::keyenvelope
