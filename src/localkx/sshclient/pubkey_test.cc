/*
 * Generates keys with ssh-keygen in a temporary directory under several modes and passphrases, and
 * adds a directory and a missing path. It checks that only the owner-only unencrypted keys come
 * back, in input order.
 */
#include "localkx/sshclient/pubkey.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/ssh/test_util.h"

namespace kx::localkx::sshclient {
namespace {

using ssh::testing::Sh;
using ssh::testing::TempDir;

TEST(DefaultPubkeyAuthCallback, OwnerOnlyUnencryptedKeys) {
  TempDir dir;
  struct File {
    std::string name;
    std::string keygen;  // ssh-keygen arguments; empty: not a key
    int mode;
    bool used;
  };
  // Only k600 (ed25519) and k400 (rsa) are marked used. The test checks the count and the key
  // types in that order, not the `used` field itself.
  std::vector<File> files = {
      {"k600", "-t ed25519 -N ''", 0600, true},
      {"k400", "-t rsa -b 2048 -m PEM -N ''", 0400, true},
      {"k640", "-t ed25519 -N ''", 0640, false},
      {"k644", "-t ed25519 -N ''", 0644, false},
      {"protected", "-t ed25519 -N secret", 0600, false},
  };
  std::vector<std::string> paths;
  for (const File& f : files) {
    ASSERT_EQ(Sh("ssh-keygen -q " + f.keygen + " -f " + (dir / f.name)), 0) << f.name;
    ASSERT_EQ(chmod((dir / f.name).c_str(), f.mode), 0);
    paths.push_back(dir / f.name);
  }
  std::filesystem::create_directory(dir / "adir");
  chmod((dir / "adir").c_str(), 0700);
  // A 0700 directory passes the mode check, so it exercises the skip for a path that cannot be
  // loaded as a key.
  paths.push_back(dir / "adir");
  paths.push_back(dir / "missing");
  auto got = DefaultPubkeyAuthCallback("host", "user", paths);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0]->Public().Type(), "ssh-ed25519");
  EXPECT_EQ((*got)[1]->Public().Type(), "ssh-rsa");
  EXPECT_TRUE(DefaultPubkeyAuthCallback("", "", {})->empty());
  EXPECT_FALSE(checkPermissions(dir / "k644"));
  EXPECT_TRUE(checkPermissions(dir / "k400"));
}

}  // namespace
}  // namespace kx::localkx::sshclient
