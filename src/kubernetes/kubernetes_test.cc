/*
 * Tests for the kubeconfig updater, which check its output byte for byte. The fixture pins the
 * extension version, the clock and the binary path, so every extension block and exec command
 * comes out as fixed text. Details builds one account's request, and Update returns the new
 * document or records a failure. The tests cover the default and empty documents, keeping foreign
 * text in place, pruning stale or unenrolled entries, environment tags on names, refused requests,
 * non-ASCII text, and whether a second update of the updater's own output changes anything.
 */
#include "kubernetes/kubernetes.h"

#include <gtest/gtest.h>

namespace kx::kubernetes {
namespace {

// Each test gets a fresh updater built with the same fixed options.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    // These options are echoed in the expected text: "1.76.0" in every version field, and
    // "/usr/bin/kxt" as the exec command and in the install hint.
    auto u = NewKubeconfigUpdater({.version = "1.76.0", .clock = &clock_, .kxt_binary = "/usr/bin/kxt"});
    updater_ = std::move(*u);
  }

  // One team on a non-default host with clusters by key.
  KubeconfigDetails Details(std::vector<std::pair<std::string, std::string>> clusters,
                            std::string account = "acct-1", std::string team = "acme",
                            std::vector<std::string> valid = {"acct-1"}) {
    KubeconfigDetails d;
    d.AccountID = account;
    d.TeamName = team;
    // The default host, so no name gets an environment tag.
    d.TeamURL = "https://app.kestrix.io";
    d.ValidAccountIDs = valid;
    for (const auto& [key, id] : clusters) {
      d.Clusters[key] = {id, "https://" + key + ".example:6443", "Q0EK"};
      d.Contexts[key] = {key, id, "alice", "default"};
    }
    // The only auth info: the kxt token type, the one the updater accepts here.
    d.AuthInfo["alice"] = {kAuthInfoTypeKXTToken, KXTTokenAuthInfoDetails{}};
    return d;
  }

  // On failure this records a non-fatal failure and returns "", so a test keeps running and
  // reports its own mismatches.
  std::string Update(std::string_view in, const KubeconfigDetails& d) {
    auto r = updater_->Update(in, d);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : "";
  }

  // The fixed instant that every expected last-update string shows.
  FakeClock clock_{SystemTime(std::chrono::seconds(1683036309))};
  std::unique_ptr<KubeconfigUpdater> updater_;
};

// The user entry written for account acct-1 in team acme, with its trailing line feed. The user
// name "alice@acme" is the auth info key joined to the team name.
const char kUserEntry[] =
    "- user:\n"
    "      exec:\n"
    "          command: \"/usr/bin/kxt\"\n"
    "          args:\n"
    "              - \"kubernetes\"\n"
    "              - \"authenticate\"\n"
    "              - \"--account\"\n"
    "              - \"acct-1\"\n"
    "          env:\n"
    "              - name: \"KXT_TEAMNAME\"\n"
    "                value: \"acme\"\n"
    "          apiVersion: \"client.authentication.k8s.io/v1\"\n"
    "          installHint: \"Could not find kxt binary at \\\"/usr/bin/kxt\\\".\\nYou may need to re-install it, or "
    "login again if it moved.\\n\"\n"
    "          provideClusterInfo: true\n"
    "          interactiveMode: \"IfAvailable\"\n"
    "      extensions:\n"
    "          - extension:\n"
    "                provider: \"kxt.kestrix.io\"\n"
    "                kxt-account-id: \"acct-1\"\n"
    "                version: \"1.76.0\"\n"
    "                last-update: \"Tue, 02 May 2023 14:05:09 UTC\"\n"
    "            name: \"zna-metadata\"\n"
    "  name: \"alice@acme\"\n";

TEST_F(UpdaterTest, WritesTheDefaultDocumentInBlockForm) {
  // The 99 bytes the header promises for the default document.
  ASSERT_EQ(kDefaultKubeconfig.size(), 99u);
  const std::string out = Update(kDefaultKubeconfig, Details({{"prod", "c-1"}}));
  // The default document has no final line feed, so neither does the output. sizeof counts the
  // terminating NUL, so sizeof - 2 drops both the NUL and the entry's last '\n'.
  EXPECT_EQ(out,
            "apiVersion: v1\n"
            "clusters:\n"
            "- cluster:\n"
            "      server: \"https://prod.example:6443\"\n"
            "      certificate-authority-data: \"Q0EK\"\n"
            "      extensions:\n"
            "          - extension:\n"
            "                provider: \"kxt.kestrix.io\"\n"
            "                kxt-cluster-id: \"c-1\"\n"
            "                version: \"1.76.0\"\n"
            "                last-update: \"Tue, 02 May 2023 14:05:09 UTC\"\n"
            "            name: \"client.authentication.k8s.io/exec\"\n"
            "  name: \"prod.acme\"\n"
            "contexts:\n"
            "- context:\n"
            "      cluster: \"prod.acme\"\n"
            "      user: \"alice@acme\"\n"
            "      namespace: \"default\"\n"
            "      extensions:\n"
            "          - extension:\n"
            "                provider: \"kxt.kestrix.io\"\n"
            "                kxt-account-id: \"acct-1\"\n"
            "                kxt-cluster-id: \"c-1\"\n"
            "                version: \"1.76.0\"\n"
            "                last-update: \"Tue, 02 May 2023 14:05:09 UTC\"\n"
            "            name: \"zna-metadata\"\n"
            "  name: \"alice@prod.acme\"\n"
            "current-context: \"\"\n"
            "kind: Config\n"
            "preferences: {}\n"
            "users:\n" +
                std::string(kUserEntry).substr(0, sizeof(kUserEntry) - 2));
  // Same clusters again: this account's entries are removed and appended anew.
  EXPECT_EQ(Update(out, Details({{"prod", "c-1"}})), out);
}

// With no clusters, only a users section is added. apiVersion and kind are written first because
// they were absent.
TEST_F(UpdaterTest, EmptyInputGetsApiVersionAndKind) {
  const std::string out = Update("", Details({}));
  EXPECT_EQ(out, "apiVersion: v1\nkind: Config\nusers:\n" + std::string(kUserEntry));
  // A mapping without them gets both at its start, after leading comments.
  const std::string partial = Update("# mine\npreferences: {}\n", Details({}));
  EXPECT_EQ(partial, "# mine\napiVersion: v1\nkind: Config\npreferences: {}\nusers:\n" + std::string(kUserEntry));
}

// Hand-written text mixing indented block items, flow mappings, a flow sequence, a blank line, and
// leading, trailing and final comments.
const char kForeign[] =
    "# my clusters\n"
    "apiVersion: v1\n"
    "clusters:\n"
    "  # the lab\n"
    "  - cluster:\n"
    "      server: https://lab:6443   # trailing\n"
    "    name: lab\n"
    "\n"
    "  # staging, by hand\n"
    "  - {name: staging, cluster: {server: 'https://st:6443'}}\n"
    "contexts: [{name: lab, context: {cluster: lab, user: bob}}]\n"
    "current-context: lab\n"
    "kind: Config\n"
    "users:\n"
    "- name: bob\n"
    "  user:\n"
    "    token: \"t\" # secret\n"
    "# the end\n";

// The output is checked as ordered pieces, not as a whole. The new cluster item takes the existing
// list's two-space indent. The flow contexts list becomes block items with the old item kept
// first. Alice's user entry lands before the final comment.
TEST_F(UpdaterTest, KeepsForeignEntriesAndCommentsByteForByte) {
  const std::string out = Update(kForeign, Details({{"prod", "c-1"}}));
  // Everything that was there is still there, in order.
  const std::string_view pieces[] = {
      "# my clusters\napiVersion: v1\nclusters:\n  # the lab\n  - cluster:\n      server: https://lab:6443   # "
      "trailing\n    name: lab\n\n  # staging, by hand\n  - {name: staging, cluster: {server: 'https://st:6443'}}\n",
      "  - cluster:\n        server: \"https://prod.example:6443\"\n",
      "contexts:\n- {name: lab, context: {cluster: lab, user: bob}}\n- context:\n",
      "current-context: lab\nkind: Config\nusers:\n- name: bob\n  user:\n    token: \"t\" # secret\n- user:\n",
      "  name: \"alice@acme\"\n# the end\n"};
  // Each piece must appear at or after the end of the previous one.
  size_t at = 0;
  for (auto p : pieces) {
    size_t found = out.find(p, at);
    ASSERT_NE(found, std::string::npos) << p << "\n---\n" << out;
    at = found + p.size();
  }
  // Nothing may follow the last piece.
  EXPECT_EQ(at, out.size());
}

TEST_F(UpdaterTest, RemovesStaleEntriesAndKeepsOtherAccounts) {
  // Two enrolled teams; the second team's entries stay while it is enrolled.
  auto other = Details({{"dev", "c-9"}}, "acct-2", "beta", {"acct-1", "acct-2"});
  // acct-2 writes its entries first, so acct-1's update must leave them alone while acct-2 stays
  // in the valid list.
  std::string both = Update(kDefaultKubeconfig, other);
  both = Update(both, Details({{"prod", "c-1"}, {"qa", "c-2"}}, "acct-1", "acme", {"acct-1", "acct-2"}));
  for (auto name : {"dev.beta", "alice@beta", "alice@dev.beta", "prod.acme", "qa.acme", "alice@acme", "alice@qa.acme"}) {
    EXPECT_NE(both.find(std::string("name: \"") + name + "\""), std::string::npos) << name;
  }
  // "qa" gone on the platform: its cluster and context go.
  std::string fewer = Update(both, Details({{"prod", "c-1"}}, "acct-1", "acme", {"acct-1", "acct-2"}));
  EXPECT_EQ(fewer.find("qa.acme"), std::string::npos);
  EXPECT_NE(fewer.find("dev.beta"), std::string::npos);
  // The second team left the client state: everything of it goes at the next update.
  std::string alone = Update(fewer, Details({{"prod", "c-1"}}));
  EXPECT_EQ(alone.find("beta"), std::string::npos);
  // The removals leave no trace: the result equals a fresh write into the default document.
  EXPECT_EQ(alone, Update(kDefaultKubeconfig, Details({{"prod", "c-1"}})));
}

// The host "eu.kestrix.example" becomes the tag "eukestrixexample": dots are removed, and the port
// and path play no part. The tag is appended to cluster, context and user names.
TEST_F(UpdaterTest, TagsNamesOutsideTheDefaultHost) {
  auto d = Details({{"prod", "c-1"}});
  d.TeamURL = "https://eu.kestrix.example:8443/api";
  const std::string out = Update("", d);
  EXPECT_NE(out.find("name: \"prod.acme.eukestrixexample\""), std::string::npos);
  EXPECT_NE(out.find("name: \"alice@prod.acme.eukestrixexample\""), std::string::npos);
  EXPECT_NE(out.find("user: \"alice@acme.eukestrixexample\""), std::string::npos);
}

TEST_F(UpdaterTest, RefusesBadRequestsAndLeavesTheInput) {
  // "ALICE@ACME" collides with "alice@acme" even though the case differs, because this entry
  // carries no account extension.
  const std::string dup = "users:\n- name: ALICE@ACME\n  user: {token: x}\n";
  auto r = updater_->Update(dup, Details({}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDuplicateUser));
  // The duplicate error comes wrapped in the users error, so both sentinels match.
  EXPECT_TRUE(Is(r.error(), ErrAddingUsers));
  EXPECT_EQ(r.error().Message(),
            "could not add new users: user name \"alice@acme\" with a different account exists in kubeconfig file");

  struct Case {
    std::string input;
    KubeconfigDetails details;
    Error sentinel;
  };
  auto no_team = Details({});
  no_team.TeamName = "";
  auto no_account = Details({});
  no_account.AccountID = "";
  auto not_valid = Details({}, "acct-1", "acme", {"acct-2"});
  auto bad_type = Details({});
  bad_type.AuthInfo["alice"].Type = "exec";
  // Each case must fail with an error that is its sentinel or wraps it.
  std::vector<Case> cases = {
      {"", no_team, ErrMissingTeamName},
      {"", no_account, ErrMissingAccountID},
      {"", not_valid, ErrAccountIDMissingInValidList},
      {"- a\n- b\n", Details({}), ErrParseExistingKubeconfig},
      {"just text", Details({}), ErrParseExistingKubeconfig},
      {"users: [\n", Details({}), ErrParseExistingKubeconfig},
      {"", bad_type, ErrUnsupportedAuthInfo},
      // A top-level mapping that is itself indented: keys written at the
      // margin would break it, so the edit is refused.
      {"# mine\n  preferences: {}\n", Details({{"prod", "c-1"}}), ErrMarshalingConfig},
      // Nesting past the limit is refused before the document is built.
      {"clusters: " + std::string(300, '[') + std::string(300, ']') + "\n", Details({}), ErrParseExistingKubeconfig},
      {"clusters:\n" + std::string(100000, '['), Details({}), ErrParseExistingKubeconfig},
  };
  // Update is called directly here, because the helper would flag these expected failures.
  for (const auto& c : cases) {
    auto res = updater_->Update(c.input, c.details);
    ASSERT_FALSE(res) << c.sentinel.Message();
    EXPECT_TRUE(Is(res.error(), c.sentinel)) << res.error().Message();
  }
  // A top-level sequence fails with a fixed cause after the parse prefix.
  EXPECT_EQ(updater_->Update("- a\n", Details({})).error().Message(),
            "could not parse existing kubeconfig: the document's top level is not a mapping");
  EXPECT_EQ(updater_->Update("", bad_type).error().Message(),
            "could not add new users: unsupported authentication type: \"exec\"");
}

TEST_F(UpdaterTest, NonAsciiTextKeepsItsPlace) {
  // "zoë" and the other multibyte characters must not shift any offset the updater uses to place
  // its insertions.
  const std::string in = "# café ☕\nusers:\n- name: zoë # ü\n  user: {token: x}\nkind: Config\napiVersion: v1\n";
  const std::string out = Update(in, Details({}));
  // The new user item follows the existing one inside the users section, ahead of the later keys.
  EXPECT_TRUE(out.starts_with("# café ☕\nusers:\n- name: zoë # ü\n  user: {token: x}\n- user:\n")) << out;
  EXPECT_TRUE(out.ends_with("  name: \"alice@acme\"\nkind: Config\napiVersion: v1\n")) << out;
}

// What an update writes, a second update reads back and leaves as it is,
// whichever line breaks the file uses and however deep its items nest.
TEST_F(UpdaterTest, AnUpdateOfItsOwnOutputChangesNothing) {
  const auto details = Details({{"prod", "c-1"}});
  // 80 repetitions of "- " give 160 characters, nesting items 80 levels deep.
  std::string dashes;
  for (int i = 0; i < 80; ++i) dashes += "- ";
  struct Case {
    std::string name, input;
  };
  std::vector<Case> cases;
  // LF, CR, CRLF, NEL and LS line breaks.
  for (auto [name, br] : {std::pair{"LF", "\n"}, std::pair{"CR", "\r"}, std::pair{"CRLF", "\r\n"},
                          std::pair{"NEL", "\xC2\x85"}, std::pair{"LS", "\xE2\x80\xA8"}}) {
    const std::string e = br;
    cases.push_back({std::string(name) + " nested dashes",
                     "# " + std::string(40, 'x') + e + "apiVersion: v1" + e + "clusters:" + e + "- - - - " + e +
                         "kind: Config" + e});
    // An item whose last line lies deeper than any fixed walk limit.
    cases.push_back({std::string(name) + " deep item over two lines",
                     "apiVersion: v1" + e + "clusters:" + e + dashes + "a" + e + std::string(dashes.size() - 2, ' ') + "- b" + e +
                         "kind: Config" + e});
    // Empty items only, the last on a line of its own: the item still ends
    // at that line's end.
    cases.push_back({std::string(name) + " empty nested dashes over two lines",
                     "apiVersion: v1" + e + "clusters:" + e + "- - - - - -   " + e + "    -    " + e + "kind: Config" + e});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = updater_->Update(c.input, details);
    if (!first) {
      ADD_FAILURE() << first.error().Message();
      continue;
    }
    // The old text stays in front; our clusters follow as items of their own.
    const std::string kept = c.input.substr(0, c.input.find("kind: Config"));
    EXPECT_TRUE(first->starts_with(kept + "- cluster:\n")) << *first;
    // Running the update on its own output must give back the same bytes.
    auto second = updater_->Update(*first, details);
    EXPECT_TRUE(second && *second == *first) << (second ? *second : second.error().Message());
  }
  // Missing sections go after the last line of a document whose values are
  // all empty, not into the middle of its last item.
  const std::string empty_items = "8,clusters:\xC2\x85- - - - - - - - -      \r\n            -       ";
  auto first = updater_->Update(empty_items, details);
  ASSERT_TRUE(first) << first.error().Message();
  // The new clusters section starts on a new line after the whole input, not inside its last item.
  EXPECT_NE(first->find(empty_items + "\nclusters:\n- cluster:\n"), std::string::npos) << *first;
  auto second = updater_->Update(*first, details);
  EXPECT_TRUE(second && *second == *first) << (second ? *second : second.error().Message());
}

}  // namespace
}  // namespace kx::kubernetes
