/*
 * Tests the proxy-command depth limit, the two flag-forwarding helpers and the ssh_config block
 * builder declared in connect.h. ScopedEnv records a variable's prior value when built and puts it
 * back, or unsets it, when destroyed, so each table case starts from exactly the depth it names
 * and leaves the process environment as it found it. The depth test calls proxyCommandLimit once
 * per case and then reads both variables back. The other two tests build a CliContext or set the
 * data directory and compare exact output strings.
 */
#include "kxt/connect.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "appdir/appdir.h"

namespace kx::kxt {
namespace {

// Sets or unsets a variable for one scope.
class ScopedEnv {
 public:
  // The old value is captured before the change, so the destructor can restore it. A null value
  // means the variable is removed rather than set to empty.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // When there was no prior value the variable is unset, so a case that created it does not leak
  // into the next case or test.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

// Unset and empty both count as depth 0 and store "1". At 16 the call still proceeds, storing 17
// and setting the limit variable. From 17 on it fails and leaves the depth unchanged. Text that is
// not a whole number, or is out of range (70000 fails where 32767 parses), fails with the parse
// prefix and is left as it was.
TEST(ProxyCommandLimit, InheritedDepths) {
  struct Case {
    const char* inherited;  // null: unset
    std::string depth;      // stored afterwards
    bool limit;             // KXT__PROXYCOMMAND_LIMIT_REACHED set
    std::string error;      // prefix; empty: proceeds
  };
  const char* kParse = "Failed parsing env:KXT__PROXYCOMMAND_DEPTH: ";
  for (const Case& c : std::vector<Case>{{nullptr, "1", false, ""},
                                         {"", "1", false, ""},
                                         {"0", "1", false, ""},
                                         {"15", "16", false, ""},
                                         {"16", "17", true, ""},
                                         {"17", "17", true, "Detected proxycommand loop: reached max depth of 17"},
                                         {"32767", "32767", true, "Detected proxycommand loop: reached max depth of 32767"},
                                         {"abc", "abc", false, kParse},
                                         {"70000", "70000", false, kParse},
                                         {"1x", "1x", false, kParse},
                                         {"-", "-", false, kParse}}) {
    SCOPED_TRACE(c.inherited ? c.inherited : "(unset)");
    ScopedEnv depth("KXT__PROXYCOMMAND_DEPTH", c.inherited);
    // The limit variable is cleared for every case, so the check below reflects only this call.
    ScopedEnv limit("KXT__PROXYCOMMAND_LIMIT_REACHED", nullptr);
    auto r = proxyCommandLimit();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    }
    const char* now = std::getenv("KXT__PROXYCOMMAND_DEPTH");
    // An unset variable compares as "", which no successful case expects, since every one stores a
    // depth.
    EXPECT_EQ(now ? now : "", c.depth);
    EXPECT_EQ(std::getenv("KXT__PROXYCOMMAND_LIMIT_REACHED") != nullptr, c.limit);
  }
}

// instance carries an empty value but is marked unset, and appears in neither list. log-text is
// set yet forwarded by neither helper. Values containing spaces stay single words without added
// quoting. generateFlags drops the traffic flags and repeats --via for each bastion, in the given
// order.
TEST(ConnectionFlags, PassThroughAndConfiguration) {
  flag::CliContext c("ssh", {"web1"});
  c.SetValues("team", {"t"}, true);
  c.SetValues("instance", {""}, false);
  c.SetValues("config-file", {"/c f"}, true);
  c.SetValues("via", {"b1", "b 2"}, true);
  c.SetValues("print-traffic", {"true"}, true);
  c.SetValues("log-traffic", {"t.log"}, true);
  c.SetValues("log-text", {"true"}, true);
  EXPECT_EQ(flagsToFlags(c),
            (std::vector<std::string>{"--config-file", "/c f", "--team", "t", "--print-traffic", "--log-traffic", "t.log"}));
  EXPECT_EQ(generateFlags(c), (std::vector<std::string>{"--config-file", "/c f", "--team", "t", "--via", "b1", "--via", "b 2"}));
}

TEST(ProxyCommandConfigBlock, Lines) {
  // This is a process-wide setting; the known-hosts path below is built from it and quoted because
  // it contains a space.
  appdir::Current.Data = "/data dir";
  auto none = proxyCommandConfigBlock("/bin/kxt", {}, {}, "# header");
  ASSERT_TRUE(none) << none.error().Message();
  // With no flags the two single spaces around the empty flag list become a double space before
  // "--". The block ends with an empty line.
  EXPECT_EQ(*none,
            "# header\n"
            "Match exec \"/bin/kxt resolve -q  -- %h\"\n"
            "    ProxyCommand \"/bin/kxt\" proxycommand  -- %h\n"
            "    UserKnownHostsFile \"/data dir/proxycommand_known_hosts\"\n\n");
  auto via = proxyCommandConfigBlock("/bin/kxt", {"--team", "t"}, {"--team", "t", "--via", "b"}, "# h");
  ASSERT_TRUE(via);
  EXPECT_NE(via->find("Match exec \"/bin/kxt resolve -q --team t -- %h\"\n"), std::string::npos) << *via;
  EXPECT_NE(via->find("    ProxyCommand \"/bin/kxt\" proxycommand --team t --via b -- %h\n"), std::string::npos) << *via;
}

}  // namespace
}  // namespace kx::kxt
