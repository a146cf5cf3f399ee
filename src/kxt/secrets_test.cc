/*
 * Tests for the helpers behind the secret commands. They cover the flag-combination checks and
 * their exact messages, splitting a path into a parent folder and a name, and joining a resolved
 * path. They also cover pairing keys with values, opening JWE-sealed secret JSON with an RSA key,
 * and reading the editor command from EDITOR. Every input is built in the test itself. The editor
 * test changes the process environment and puts EDITOR back at its end.
 */
#include "kxt/secrets.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "client/lmx/secrets.h"
#include "kxt/local.h"
#include "lib/jose/jwe.h"
#include "lib/jose/jwk.h"

namespace kx::kxt {
namespace {

// A command line holding the given flags as set; "" values count as set too.
flag::CliContext Flags(std::initializer_list<std::pair<const char*, std::vector<std::string>>> set) {
  flag::CliContext c("x", {});
  for (const auto& [name, values] : set) c.SetValues(name, values, true);
  return c;
}

TEST(SecretFlagCheck, Messages) {
  using C = SecretCheck;
  const std::vector<std::string> v{"v"};
  struct Case {
    C check;
    flag::CliContext c;
    std::string want;  // empty: passes
  };
  // Adds --resource-group and --project to the given flags. Most check kinds need these two before
  // any path, id or name rule is reached.
  const auto rgp = [&](std::initializer_list<std::pair<const char*, std::vector<std::string>>> more) {
    flag::CliContext c = Flags(more);
    c.SetValues("resource-group", v, true);
    c.SetValues("project", v, true);
    return c;
  };
  // Read in order, the cases show the precedence of the rules. For kSecret, a missing
  // --resource-group is reported before a missing --project. The key and value checks of
  // kCreateSecret and kUpdateSecret fail even when no other flag is set.
  const std::vector<Case> cases = {
      {C::kList, Flags({}), ""},
      {C::kList, Flags({{"resource-group", v}}),
       "must either specify --resource-group, --project, and either --path or id, or none of these options"},
      {C::kList, rgp({}), "must either specify --resource-group, --project, and either --path or id, or none of these options"},
      {C::kList, rgp({{"path", v}}), ""},
      {C::kList, rgp({{"path", v}, {"id", v}}), "cannot specify both --path and --id"},
      {C::kSecret, Flags({{"id", v}}), "must specify --resource-group"},
      {C::kSecret, Flags({{"resource-group", v}, {"id", v}}), "must specify --project"},
      {C::kSecret, rgp({{"id", v}, {"name", v}}), "cannot specify --path or --name with --id"},
      {C::kSecret, rgp({{"path", v}}), "must specify --id, or --path and --name"},
      {C::kSecret, rgp({{"path", v}, {"name", v}}), ""},
      {C::kFolder, rgp({{"name", v}}), ""},  // a top-level folder: no parent path
      {C::kFolder, rgp({{"path", v}}), "must either specify id, or --path and name"},
      {C::kCreate, rgp({{"name", v}}), "must specify either --path or parent-folder-id"},
      {C::kCreate, rgp({{"name", v}, {"path", v}, {"parent-folder-id", v}}), "must specify either --path or parent-folder-id"},
      {C::kCreate, rgp({{"path", v}}), "must specify name"},
      // key checks come before everything else
      {C::kCreateSecret, Flags({{"value", v}}), "must specify --key"},
      {C::kUpdateSecret, Flags({{"key", v}}), "must specify --value"},
      {C::kUpdateSecret, rgp({{"key", v}, {"value", v}, {"id", v}}), ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = secretFlagCheck(cases[i].c, cases[i].check);
    // An empty want means the check must succeed. The message is still streamed, so an unexpected
    // failure shows its cause.
    if (cases[i].want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), cases[i].want);
    }
  }
}

TEST(SecretPaths, SplitAndDisplay) {
  using P = std::pair<std::string, std::string>;
  // A trailing slash is ignored, so "/team/dev/" and "/team/dev" both give the parent "/team/" and
  // the name "dev". A path with no leading folder gives an empty parent.
  EXPECT_EQ(getParentFolderPathAndNameFromPath("/team/dev/"), P("/team/", "dev"));
  EXPECT_EQ(getParentFolderPathAndNameFromPath("/team/dev"), P("/team/", "dev"));
  EXPECT_EQ(getParentFolderPathAndNameFromPath("dev//"), P("", "dev"));
  EXPECT_EQ(getParentFolderPathAndNameFromPath(""), P("", ""));

  client::lmx::ResolveSecretOrFolderResponse r;
  r.Name = "pw";
  // The root's "/" adds nothing to the result, so the elements root and db plus the name pw join
  // to "/db/pw".
  r.SetPath({{"root", "/"}, {"f1", "db"}});
  EXPECT_EQ(combinePathElements(r), "/db/pw");
  r.Name = "/";
  r.SetPath({});
  EXPECT_EQ(combinePathElements(r), "");
}

TEST(SecretValues, Pairing) {
  // Keys may hold letters, digits, '.', '-' and '_'. An empty value is kept as an empty string.
  auto ok = pairSecretValues({"a", "b.c", "d-e_f"}, {"1", "", "3"}, false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("b.c"), "");
  EXPECT_EQ(pairSecretValues({"a", "b"}, {"1"}, false).error().Message(), "mismatched number of keys and values");
  EXPECT_EQ(pairSecretValues({"a b"}, {"1"}, false).error().Message(),
            "invalid format for key. Must contain only alphanumeric characters or _, -, or . Key: a b");
  // Only ASCII letters count as alphanumeric in keys.
  EXPECT_FALSE(pairSecretValues({"é"}, {"1"}, false));
  EXPECT_EQ(pairSecretValues({"a", "a"}, {"1", "2"}, false).error().Message(), "secret cannot contain duplicate keys");
  // When the last argument is true, a repeated key is allowed and its later value replaces the
  // earlier one.
  auto later = pairSecretValues({"a", "a"}, {"1", "2"}, true);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->at("a"), "2");
}

TEST(SecretValues, OpenRevealedSecret) {
  auto key = jose::Jwk::Generate("RSA", "2048");
  ASSERT_TRUE(key);
  auto pub = key->Public();
  ASSERT_TRUE(pub);
  auto seal = [&](const std::string& plain) {
    auto jwe = jose::Encrypt(plain, *pub, "RSA-OAEP-256", "A256GCM");
    return *jwe->Compact();
  };
  auto all = decryptSecretValues(seal(R"({"user":"app","password":"p w"})"), *key, {});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 2u);
  // Keys select values by exact name. A requested name that is absent from the secret is dropped
  // without error, so asking for two keys here gives one result.
  auto one = decryptSecretValues(seal(R"({"user":"app","password":"p w"})"), *key, {"password", "nosuch"});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].SecretValue, "p w");
  EXPECT_TRUE(decryptSecretValues(seal(R"({"user":"app"})"), *key, {"User"})->empty());  // exact case
  // The decrypted JSON must be an object of string values. A number value fails, and so does a
  // top-level array, a string that is not a JWE, or a JWE sealed to another key.
  EXPECT_FALSE(decryptSecretValues(seal(R"({"n":1})"), *key, {}));
  EXPECT_FALSE(decryptSecretValues(seal("[]"), *key, {}));
  EXPECT_FALSE(decryptSecretValues("not a jwe", *key, {}));
  auto other = jose::Jwk::Generate("RSA", "2048");
  EXPECT_FALSE(decryptSecretValues(seal("{}"), *other, {}));
}

TEST(Editor, FromEnvironment) {
  struct Case {
    const char* editor;
    std::string want_error;  // prefix; empty: found
  };
  // setenv changes EDITOR for the whole test process, so the caller's value is saved here and
  // restored after the loop.
  const char* old = std::getenv("EDITOR");
  const std::string saved = old ? old : "";
  // EDITOR is split with shell-style quoting. The first word must be found on PATH and becomes the
  // path, and the remaining words become the arguments. Blanks only or an unclosed quote fail
  // parsing, and an empty value falls back to a default editor name.
  for (const Case& c : std::vector<Case>{{"sh -c 'exit 0'", ""},
                                         {"   ", "Error parsing EDITOR string '   '"},
                                         {"sh 'unterminated", "Error parsing EDITOR string 'sh 'unterminated': "},
                                         {"no-such-editor-here -w", "Unable to find editor on PATH no-such-editor-here: "},
                                         {"", "Unable to find editor on PATH notepad.exe: "}}) {
    SCOPED_TRACE(c.editor);
    ::setenv("EDITOR", c.editor, 1);
    auto got = findEditorPathAndArgs();
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(got->path.ends_with("/sh"));
      EXPECT_EQ(got->args, (std::vector<std::string>{"-c", "exit 0"}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.want_error)) << got.error().Message();
    }
  }
  if (old) {
    ::setenv("EDITOR", saved.c_str(), 1);
  } else {
    ::unsetenv("EDITOR");
  }
}

}  // namespace
}  // namespace kx::kxt
