/*
 * Tests for State loading, saving, merging and lookups. The fixture points appdir::Current.Data at
 * a fresh temporary directory and restores the old value afterwards, so every LoadState("") and
 * Save() in a test reads and writes only dir_/data/state.json. Tests either write that file
 * directly to control what is loaded, or build a State in memory and compare what it saves.
 * StateKeyringTest adds a simulated host so the keyring-backed encryption paths can run. The last
 * test loads two copies before either saves, to check that a save merges with the file on disk
 * rather than overwriting it.
 */
#include "localkx/state/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "appdir/appdir.h"
#include "lib/winsim/credentials.h"
#include "lib/winsim/testing.h"

namespace kx::localkx::state {
namespace {

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, not a
// failure.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Dereferences the parse result without checking it, so every timestamp a test passes here must be
// valid.
Time T(std::string_view s) { return *Time::Parse(s); }

// With no expiry the team's ClientTokenExpires stays unset; DescribeTeam then reports "Never
// used", as the DescribeTeam test shows for team c.
TeamPtr Team(std::string id, std::string name, std::string user, std::string url, std::string expires = "") {
  auto t = std::make_shared<TeamState>();
  t->ID = std::move(id);
  t->Name = std::move(name);
  t->User = std::move(user);
  t->Url = std::move(url);
  if (!expires.empty()) t->ClientTokenExpires = T(expires);
  return t;
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so dir_ copies the result before the buffer goes out
    // of scope.
    char tmpl[] = "/tmp/state-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Saved so TearDown can restore the process-wide appdir; otherwise later tests would write
    // into a directory that has already been removed.
    saved_ = appdir::Current;
    appdir::Current.Data = dir_ + "/data";
  }
  void TearDown() override {
    appdir::Current = saved_;
    std::filesystem::remove_all(dir_);
  }
  void WriteState(std::string_view text) {
    // Creates the directory first, because these tests write state.json before any Save() has
    // created the data directory.
    std::filesystem::create_directories(dir_ + "/data");
    std::ofstream(dir_ + "/data/state.json") << text;
  }
  std::string dir_;
  appdir::Appdir saved_;
};

// A missing file is not an error: it loads as an empty state with an empty Version. The first save
// then writes version "v1", creates the directory with mode 0700, and creates the file and its
// .lock companion with mode 0600.
TEST_F(StateTest, MissingFileLoadsEmptyAndFirstSaveCreatesIt) {
  auto s = State::LoadState("");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->Teams.empty());
  EXPECT_EQ(s->Version, "");
  EXPECT_EQ(s->statePath(), dir_ + "/data/state.json");
  ASSERT_TRUE(s->Save());
  // The exact bytes: four-space indent, an empty teams array written as [], and no trailing
  // newline.
  EXPECT_EQ(ReadAll(dir_ + "/data/state.json"), "{\n    \"version\": \"v1\",\n    \"teams\": []\n}");
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir_ + "/data/state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/data/state.json.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StateTest, RejectsOtherVersionsAndBrokenFiles) {
  // Only "v1" is accepted, and the error names the rejected version. An empty file fails to load.
  // Unknown keys are ignored, and a null teams value loads as an empty list.
  WriteState(R"({"version": "v2", "teams": null})");
  EXPECT_EQ(State::LoadState("").error().Message(), "state.json: invalid version: 'v2'");
  WriteState("");
  EXPECT_FALSE(State::LoadState(""));
  WriteState(R"({"version": "v1", "teams": null, "unknown": 1})");
  auto s = State::LoadState("");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Teams.empty());
}

TEST_F(StateTest, SavedFileMatchesTheFixture) {
  State s;
  // Builds two teams, one with every field set and one without a user or expiry. It then checks
  // the saved bytes against the testdata fixture, and checks that reloading the fixture encodes
  // back to the same bytes.
  auto a = Team("3f1c4f0e-8a7e-4c1b-9d1e-2a9a0b6c7d10", "acme", "alice", "https://app.example.com", "2026-12-14T10:20:30.5Z");
  a->RawToken = "v1::dG9rZW4=";
  a->RawClientToken = "v1::Y2xpZW50";
  a->LastUsed = 1765700000;
  a->TokenRefreshAfter = T("2026-12-15T00:00:00+02:00");
  a->DMCredentials.push_back(DMCredential{"g1", "ops <admins>", "ssh-ed25519-cert-v01@openssh.com AAAA", "v1::a2V5",
                                          T("2026-12-14T00:00:00Z"), T("2026-12-14T12:00:00.123456789Z"), "SHA256:x"});
  a->DMDefaultGroupName = "ops <admins>";
  a->DMDefaultGroupID = "g1";
  auto b = Team("9b2d7c61-1111-4222-8333-444455556666", "beta", "", "https://other.example.com:8443");
  ASSERT_TRUE(s.AddTeam(a, false));
  ASSERT_TRUE(s.AddTeam(b, false));
  ASSERT_TRUE(s.Save());
  std::string fixture = ReadAll(KX_STATE_TESTDATA "/state.json");
  EXPECT_EQ(ReadAll(dir_ + "/data/state.json"), fixture);
  WriteState(fixture);
  auto back = State::LoadState("");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Encode(), fixture);
  // The nanosecond fraction of the credential time survives encoding and decoding unchanged.
  EXPECT_EQ(back->Teams[0]->DMCredentials[0].NotValidAfter, a->DMCredentials[0].NotValidAfter);
}

// Teams 1, 2 and 3 count as the same login even though the case of name, user and URL host
// differs. Team 2 expires after team 1, and team 3 only ties with team 2, so team 2 is kept. Team
// 4 has a different name and stays.
TEST_F(StateTest, DeduplicationKeepsTheLatestLogin) {
  State s;
  s.Teams = {Team("1", "Acme", "Alice", "https://a.example", "2026-01-01T00:00:00Z"),
             Team("2", "acme", "alice", "https://A.example", "2026-06-01T00:00:00Z"),
             Team("3", "ACME", "ALICE", "https://a.example", "2026-06-01T00:00:00Z"),
             Team("4", "other", "", "https://a.example")};
  s.DefaultTeamID = "1";
  s.DeduplicateState();
  ASSERT_EQ(s.Teams.size(), 2u);
  EXPECT_EQ(s.Teams[0]->ID, "2");  // later expiry wins; on a tie the earlier stays
  EXPECT_EQ(s.Teams[1]->ID, "4");
  EXPECT_EQ(s.DefaultTeamID, "2");
}

// A team added with an empty ID gets a 36-character ID with '4' at index 14, the version digit of
// a random UUID. The first team added becomes the default. A duplicate differing only in case is
// refused. When the team has no user, the error text drops the user part.
TEST_F(StateTest, AddTeamRefusesOrReplacesDuplicates) {
  State s;
  auto first = Team("", "acme", "alice", "https://a.example");
  ASSERT_TRUE(s.AddTeam(first, false));
  EXPECT_EQ(first->ID.size(), 36u);
  EXPECT_EQ(first->ID[14], '4');
  EXPECT_EQ(s.DefaultTeamID, first->ID);
  EXPECT_EQ(s.AddTeam(Team("x", "ACME", "Alice", "https://a.example"), false).error().Message(),
            "an account with team=acme, user=alice, and url=https://a.example already exists");
  ASSERT_TRUE(s.AddTeam(Team("t", "tok", "", "https://a.example"), false));
  EXPECT_EQ(s.AddTeam(Team("y", "tok", "", "https://a.example"), false).error().Message(),
            "an account with team=tok and url=https://a.example already exists");
  ASSERT_EQ(s.Teams.size(), 2u);
  // Replacing the default moves the default to the first remaining team.
  ASSERT_TRUE(s.AddTeam(Team("new", "acme", "alice", "https://a.example"), true));
  ASSERT_EQ(s.Teams.size(), 2u);
  // With replace set, the old duplicate is removed and the new team is appended at the end rather
  // than put in the old team's place.
  EXPECT_EQ(s.Teams[1]->ID, "new");
  EXPECT_EQ(s.DefaultTeamID, "t");
  State one;
  ASSERT_TRUE(one.AddTeam(Team("a", "n", "u", "https://x"), false));
  // When the replaced team was the only team and the default, no other team remains, so the new
  // team "b" becomes the default.
  ASSERT_TRUE(one.AddTeam(Team("b", "n", "u", "https://x"), true));
  EXPECT_EQ(one.DefaultTeamID, "b");
  // RemoveAllTeams returns what it removed and clears the default, and the encoded state then
  // holds an empty teams array.
  auto removed = one.RemoveAllTeams();
  EXPECT_EQ(removed.size(), 1u);
  EXPECT_EQ(one.DefaultTeamID, "");
  EXPECT_NE(one.Encode().find("\"teams\": []"), std::string::npos);
}

// Rules the cases below pin down. An empty team name means the default team. Names match without
// regard to case, and the first match wins, so "ACME" gives id-1. An instance may omit the scheme
// and may carry a path, and host case does not matter, but the port must match. A team string also
// matches an ID without regard to case. An instance with no team never falls back to the default.
TEST_F(StateTest, FindByNameInstanceOrID) {
  State s;
  s.Teams = {Team("id-1", "acme", "a", "https://app.example.com"), Team("id-2", "acme", "a", "https://eu.example.com:8443"),
             Team("id-3", "beta", "b", "https://app.example.com")};
  s.DefaultTeamID = "id-3";
  struct Case {
    std::string team, inst;
    std::string want_id;  // or the error
  };
  std::vector<Case> cases = {
      {"", "", "id-3"},
      {"ACME", "", "id-1"},
      {"acme", "eu.example.com:8443", "id-2"},
      {"acme", "https://EU.example.com:8443/path", "id-2"},
      {"acme", "eu.example.com", "unable to find matching team for 'acme' on instance 'eu.example.com'"},
      {"ID-2", "", "id-2"},
      {"", "app.example.com", "unable to find matching team for '' on instance 'app.example.com'"},
      {"nope", "", "unable to find matching team for 'nope'"},
  };
  for (const auto& c : cases) {
    auto r = s.Find(c.team, c.inst);
    if (c.want_id.starts_with("id-")) {
      ASSERT_TRUE(r) << c.team << "@" << c.inst << ": " << r.error().Message();
      EXPECT_EQ((*r)->ID, c.want_id) << c.team << "@" << c.inst;
    } else {
      ASSERT_FALSE(r) << c.team << "@" << c.inst;
      EXPECT_EQ(r.error().Message(), c.want_id);
    }
  }
  // An instance that fails URL parsing gives an error starting with this fixed prefix, followed by
  // the parser's detail.
  EXPECT_EQ(s.Find("acme", "http://[bad").error().Message().rfind("instance url failed to parse: 'http://[bad': ", 0), 0u);
}

// A team hint sets the preferred team, and Current() follows it. The default team "a" is then
// described as default but not current. Giving both an account and a team returns no state. An
// unknown team still returns the loaded state, together with the lookup error.
TEST_F(StateTest, HintsPickTheTeamOrReportBoth) {
  WriteState(R"({"version": "v1", "teams": [{"id": "a", "name": "acme", "url": "https://x"},
                 {"id": "b", "name": "beta", "url": "https://x"}], "default_team": "a"})");
  auto [s, err] = State::NewWithPreferredTeamHints(Context::Background(), "", "", "beta", "");
  ASSERT_TRUE(s && !err);
  EXPECT_EQ(s->preferredTeamID(), "b");
  EXPECT_EQ((*s->Current())->ID, "b");
  EXPECT_NE(s->DescribeTeam(*s->Teams[0]).find("Account  acme (default)\n"), std::string::npos);
  auto [both, both_err] = State::NewWithPreferredTeamHints(Context::Background(), "", "", "beta", "acme");
  EXPECT_FALSE(both);
  EXPECT_EQ(both_err->Message(), "account and team cannot be specified together");
  auto [unknown, unknown_err] = State::NewWithPreferredTeamHints(Context::Background(), "", "", "zzz", "");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Teams.size(), 2u);
  EXPECT_EQ(unknown_err->Message(), "unable to find matching team for 'zzz'");
}

// The clock is fixed at 12:00:00. Team a has 5h0m20s left and shows "5h0m0s"; team d has 29s left
// and shows "0s"; team b expired 12m29s ago and shows "12m0s". So durations are cut down to whole
// minutes. Labels are padded to nine columns.
TEST_F(StateTest, DescribeTeamAlignsFiveLines) {
  FakeClock clock(ParseRFC3339("2026-12-14T12:00:00Z")->time);
  State s;
  s.SetClock(&clock);
  s.Teams = {Team("a", "acme", "alice", "https://x", "2026-12-14T17:00:20Z"),
             Team("b", "beta", "", "https://y", "2026-12-14T11:47:31Z"), Team("c", "gamma", "", "https://z"),
             Team("d", "delta", "", "https://z", "2026-12-14T12:00:29Z")};
  s.DefaultTeamID = "a";
  EXPECT_EQ(s.DescribeTeam(*s.Teams[0]),
            "Account  acme (default, current)\nId       a\nUser     alice\nURL      https://x\nStatus   Valid for 5h0m0s\n");
  EXPECT_NE(s.DescribeTeam(*s.Teams[1]).find("Account  beta\n"), std::string::npos);
  EXPECT_NE(s.DescribeTeam(*s.Teams[1]).find("Status   Expired 12m0s ago\n"), std::string::npos);
  EXPECT_NE(s.DescribeTeam(*s.Teams[2]).find("Status   Never used\n"), std::string::npos);
  EXPECT_NE(s.DescribeTeam(*s.Teams[3]).find("Status   Valid for 0s\n"), std::string::npos);
}

class StateKeyringTest : public StateTest {
 protected:
  // Simulated host that provides the credential store used by the "wincred" keyring for the life
  // of each test.
  winsim::ScopedHost sim_;
};

TEST_F(StateKeyringTest, TokensAtRestAreNeverInClear) {
  // The same checks run for both keyrings. The file is deleted at the end of each pass so the
  // second keyring starts with no state file.
  for (const char* name : {"compat", "wincred"}) {
    auto k = keyring::KeyringByName(name);
    ASSERT_TRUE(k);
    Context ctx = keyring::WithKeyring(Context::Background(), *k);
    State s;
    auto t = Team("", "acme", "alice", "https://x");
    t->RawToken = "plain-device-token";
    t->RawClientToken = "plain-client-token";
    t->DMCredentials.push_back(DMCredential{"g", "n", "cert", "PLAIN-PRIVATE-KEY", {}, {}, "fp"});
    auto already = t;
    ASSERT_TRUE(s.AddTeam(t, false));
    auto box = keyring::GetSecretBox(ctx);
    // Encrypting a second time must leave an already protected token byte-for-byte the same.
    ASSERT_TRUE(s.EncryptTokensForState(ctx, **box));
    std::string sealed_token = t->RawToken;
    ASSERT_TRUE(s.EncryptTokensForState(ctx, **box));  // protected texts stay as they are
    EXPECT_EQ(t->RawToken, sealed_token);
    ASSERT_TRUE(s.Save(ctx));
    std::string file = ReadAll(dir_ + "/data/state.json");
    for (const char* secret : {"plain-device-token", "plain-client-token", "PLAIN-PRIVATE-KEY"})
      EXPECT_EQ(file.find(secret), std::string::npos) << name << " " << secret;
    auto loaded = State::LoadState("");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded->Teams[0]->GetDecryptedToken(ctx), "plain-device-token");
    EXPECT_EQ(*loaded->Teams[0]->GetDecryptedClientToken(ctx), "plain-client-token");
    EXPECT_EQ(*loaded->Teams[0]->DMCredentials[0].GetDecryptedPrivateKey(ctx), "PLAIN-PRIVATE-KEY");
    // Group-name lookup is case-sensitive: "N" does not find the credential named "n".
    EXPECT_EQ(loaded->Teams[0]->FindDMCredentialByGroupName("N").error().Message(),
              "unable to find matching offline credential for group name 'N' in team 'acme'");
    std::filesystem::remove(dir_ + "/data/state.json");
  }
  // With no keyring in the context, decryption fails straight away with a fixed message.
  EXPECT_EQ(TeamState{}.GetDecryptedToken(Context::Background()).error().Message(), "no system keyring defined");
}

TEST_F(StateKeyringTest, MissingCredentialManagerKeyGivesTheReenrollText) {
  Context ctx = keyring::WithKeyring(Context::Background(), *keyring::KeyringByName("wincred"));
  TeamState t;
  ASSERT_TRUE(t.SetToken(ctx, "tok"));
  DMCredential c;
  ASSERT_TRUE(c.SetPrivateKey(ctx, "key"));
  // Deleting the stored key and building a fresh keyring context means the values sealed above can
  // no longer be decrypted.
  ASSERT_TRUE(winsim::Credentials().Delete("com.ruvo.kxt-keyring.v1"));
  Context fresh = keyring::WithKeyring(Context::Background(), *keyring::KeyringByName("wincred"));
  // The token error suggests re-enrolling; the private-key error below only asks for the keyring
  // to be fixed.
  EXPECT_EQ(t.GetDecryptedToken(fresh).error().Message(),
            "missing key in keyring to decrypt token - you will either need to fix your keyring or re-enroll to setup "
            "another key - run in debug mode for more details");
  EXPECT_EQ(c.GetDecryptedPrivateKey(fresh).error().Message(),
            "missing key in keyring to decrypt private key - you will need to fix your keyring - run in debug mode for "
            "more details");
  // The no-op keyring reports a keyring system error rather than a missing key.
  Context noop = keyring::WithKeyring(Context::Background(), keyring::InsecureNoopKeyring());
  EXPECT_TRUE(t.GetDecryptedToken(noop).error().Is(keyring::ErrKeyringSystemError));
}

// Both states are loaded before either one saves. Saving "mine" must merge with the file "theirs"
// wrote rather than overwrite it: the other run's team stays first and this run's team is added
// after it.
TEST_F(StateTest, SaveKeepsTeamsAnotherProcessAdded) {
  auto mine = State::LoadState("");
  auto theirs = State::LoadState("");
  ASSERT_TRUE(mine && theirs);
  ASSERT_TRUE(theirs->AddTeam(Team("", "theirs", "u", "https://x"), false));
  ASSERT_TRUE(theirs->Save());
  ASSERT_TRUE(mine->AddTeam(Team("", "mine", "u", "https://x"), false));
  ASSERT_TRUE(mine->Save());
  auto after = State::LoadState("");
  ASSERT_EQ(after->Teams.size(), 2u);
  EXPECT_EQ(after->Teams[0]->Name, "theirs");
  EXPECT_EQ(after->Teams[1]->Name, "mine");
  EXPECT_EQ(after->DefaultTeamID, after->Teams[1]->ID);  // this run set the default last
  // A removal by this run is applied; another run's untouched team stays.
  auto again = State::LoadState("");
  // Only this run removed the team, so the save applies the removal, and the default moves to the
  // remaining team.
  again->RemoveTeamByID(again->Teams[1]->ID);
  ASSERT_TRUE(again->Save());
  auto final_state = State::LoadState("");
  ASSERT_EQ(final_state->Teams.size(), 1u);
  EXPECT_EQ(final_state->Teams[0]->Name, "theirs");
  EXPECT_EQ(final_state->DefaultTeamID, final_state->Teams[0]->ID);
}

}  // namespace
}  // namespace kx::localkx::state
