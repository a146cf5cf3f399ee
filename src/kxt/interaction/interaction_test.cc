/*
 * Exercises the console prompts against pipes standing in for a terminal: each test types a fixed
 * input into one pipe, runs a prompt through the console built by NewConsole, and compares the
 * answer with everything written to the other pipe. FakeTerminal owns all four pipe ends, and Get
 * blocks on an asynchronous answer. The timeout test also installs the console with SetUser and
 * drives a FakeClock, so it must restore the default console when it ends.
 */
#include "kxt/interaction/interaction.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <unistd.h>

#include "base/unique_fd.h"
#include "client/lmx/access.h"

namespace kx::kxt::interaction {
namespace {

using client::sdk::UserAccessMethod;

// A console whose input is `input` and whose output is collected.
struct FakeTerminal {
  // Input is written before the console exists, so a prompt finds its whole answer already
  // buffered; in_write stays open, so reading past that input blocks rather than seeing end of
  // file.
  explicit FakeTerminal(const std::string& input) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    in_write.reset(in[1]);
    out_read.reset(out[0]);
    in_read.reset(in[0]);
    out_write.reset(out[1]);
    // Each prompt opens (and closes) a console of its own.
    user = NewConsole([r = in[0], w = out[1]]() -> Result<std::unique_ptr<terminal::ReadWriterWithFD>> {
      return terminal::NewFdConsole(::dup(r), ::dup(w));
    });
  }
  // Everything written, once the console was closed.
  std::string Output() {
    std::string out;
    char buf[4096];
    ssize_t n;
    ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
    while ((n = ::read(out_read.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  UniqueFd in_write, out_read, in_read, out_write;
  std::shared_ptr<Activities> user;
};

// Waits with a background context and expects both the outer result and the value inside it to be
// present before unwrapping both layers.
template <typename T>
T Get(Answer<T> a) {
  auto r = a.Wait(Context::Background());
  EXPECT_TRUE(r && *r);
  return **r;
}

TEST(Interaction, ConfirmationAnswers) {
  struct Case {
    std::string typed;
    bool want;
  };
  // Answers are trimmed and compared without regard to case, and only a whole "y" or "yes" counts:
  // "ye" is refused and an empty line takes the default, no.
  for (const Case& c : std::vector<Case>{{"Y\n", true}, {"  YES \n", true}, {"y\n", true}, {"ye\n", false},
                                         {"no\n", false}, {"\n", false}}) {
    FakeTerminal t(c.typed);
    ConfirmResult r = Get(t.user->ConfirmWithWarning(Context::Background(), "Go on 100%?"));
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Result, c.want) << c.typed;
    // The question is printed as given, "%" included, followed by " [y/N]? ".
    EXPECT_EQ(t.Output(), "Go on 100%? [y/N]? ");
  }
  FakeTerminal t("n\n");
  EXPECT_FALSE(Get(t.user->ConfirmUnenrollFromTeam(Context::Background(), "team: alpha")).Result);
  EXPECT_EQ(t.Output(),
            "Are you sure you wish to unenroll from the following team:\n\nteam: alpha\n\nDo you wish to unenroll "
            "from this team? [y/N]? ");
}

std::vector<UserAccessMethod> Methods() {
  UserAccessMethod a;
  a.ShortText = "root via certificate";
  a.Identity = "root";
  UserAccessMethod b;
  b.ShortText = "alice via password";
  b.Identity = "alice";
  // Each entry gives the condition types, the met flag, the description and an identifier, in that
  // order.
  b.Conditionals = {{{"access_request"}, false, "Approval by an admin", "art-1"},
                    {{"mfa"}, true, "MFA", ""},
                    {{"gateway"}, false, "Through the gateway", ""}};
  return {a, b};
}

TEST(Interaction, AccessMethodMenuAndChoices) {
  auto methods = Methods();
  {
    FakeTerminal t("2\n");
    UserAccessMethodResult r = Get(t.user->RequestUserAccessMethod(Context::Background(), "web-1", methods));
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Result, &methods[1]);
    // The condition column is as wide as the longest description plus three spaces: "Approval by
    // an admin" has 20 characters, so "Condition" is padded to 23. An unmet "gateway" condition
    // prints N/A instead of "-".
    EXPECT_EQ(t.Output(),
              "The following access methods are available to access \"web-1\":\n"
              "1: root via certificate\n"
              "2: alice via password\n"
              "Conditions:\n"
              "    Condition              Met?\n"
              "    Approval by an admin   -\n"
              "    MFA                    \u2713\n"
              "    Through the gateway    N/A\n"
              "Select an access method from the above list: ");
  }
  // Out of range ("9"), zero (choices count from 1), non-numeric and empty input are all refused
  // with an InvalidUserAccessMethodChoice error carrying the exact text typed.
  for (std::string typed : {"9", "0", "one", ""}) {
    FakeTerminal t(typed + "\n");
    UserAccessMethodResult r = Get(t.user->RequestUserAccessMethod(Context::Background(), "web-1", methods));
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), "invalid access method choice: \"" + typed + "\"\n");
    ASSERT_NE(r.Err->As<InvalidUserAccessMethodChoice>(), nullptr);
    EXPECT_EQ(r.Err->As<InvalidUserAccessMethodChoice>()->choice, typed);
  }
  {
    // With a single method it is returned without reading input or printing anything; with none,
    // the error comes before any prompt, which is why the same terminal can be reused.
    std::vector<UserAccessMethod> one = {methods[0]};
    FakeTerminal t("");
    UserAccessMethodResult r = Get(t.user->RequestUserAccessMethod(Context::Background(), "web-1", one));
    EXPECT_EQ(r.Result, &one[0]);
    EXPECT_EQ(t.Output(), "");
    std::vector<UserAccessMethod> none;
    EXPECT_EQ(Get(t.user->RequestUserAccessMethod(Context::Background(), "web-1", none)).Err->Message(),
              "you have no assigned access methods to \"web-1\"");
  }
}

// The SDK model leaves fields unset: an absent short text prints as an empty menu entry and an
// absent met flag prints as "-". Here the header "Condition" (9 characters) is the widest cell, so
// the column is 12 wide.
TEST(Interaction, SDKModelAbsentFieldsPrintEmptyAndAreNotMet) {
  std::vector<client::lmx::UserAccessMethod> methods(1);
  client::lmx::UserAccessConditional c;
  c.Description = "Approval";  // no type, no met flag
  methods[0].Conditionals = std::vector<client::lmx::UserAccessConditional>{c};
  FakeTerminal t("1\n");
  auto r = Get(t.user->RequestUserAccessMethodWithSDKModel(Context::Background(), "vault/db", methods));
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Result, &methods[0]);
  EXPECT_EQ(t.Output(),
            "The following access methods are available to access \"vault/db\":\n"
            "1: \n"
            "Conditions:\n"
            "    Condition   Met?\n"
            "    Approval    -\n"
            "Select an access method from the above list: ");
}

TEST(Interaction, ActiveDirectoryIdentities) {
  {
    // A single username is used without asking, so only the password prompt appears.
    FakeTerminal t("secret\n");
    ADCredentials r = Get(t.user->RequestActiveDirectoryCredentials(Context::Background(), {"bob"}));
    EXPECT_EQ(r.Username, "bob");
    EXPECT_EQ(r.Password, "secret");
    EXPECT_EQ(t.Output(), "Enter the password to RDP to this server as user bob: ");
  }
  {
    // Typing "1" selects the username spelled "1" rather than the first entry, "x".
    FakeTerminal t("1\npw\n");
    ADCredentials r = Get(t.user->RequestActiveDirectoryCredentials(Context::Background(), {"x", "y", "1"}));
    EXPECT_EQ(r.Username, "1");  // a name wins over a number
  }
  {
    // With no usernames the list header and prompt are still printed, and any choice is refused.
    FakeTerminal t("2\n");
    ADCredentials r = Get(t.user->RequestActiveDirectoryCredentials(Context::Background(), {}));
    EXPECT_EQ(r.Err->Message(), "invalid username choice: \"2\"");
    EXPECT_EQ(t.Output(), "The following usernames are available to access this server:\n"
                          "Enter a username from the above list: ");
  }
}

TEST(Interaction, PendingNoticeAndWarnings) {
  FakeTerminal t("");
  // Only the request ID is printed, never the target name; the notice needs no input.
  auto r = Get(t.user->ShowAccessRequestPending(Context::Background(), "ar-7", "secret-host"));
  EXPECT_FALSE(r.Err);
  // Warnings are written verbatim, with no added line break and no format handling of "%".
  EXPECT_TRUE(t.user->WarningWithoutPrompt(Context::Background(), "50% done\n"));
  EXPECT_EQ(t.Output(), "Sent access request. Request ID: ar-7\nRetry after access request is approved\n50% done\n");
}

TEST(Interaction, NoTerminalAnswersAtOnce) {
  // A console whose factory fails reports the error at once, prefixed "error opening tty: ", both
  // through an answer and through the direct result of WarningWithoutPrompt.
  auto user = NewConsole([]() -> Result<std::unique_ptr<terminal::ReadWriterWithFD>> {
    return Error("open /dev/tty: No such device or address");
  });
  ConfirmResult r = Get(user->ConfirmWithWarning(Context::Background(), "x"));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "error opening tty: open /dev/tty: No such device or address");
  EXPECT_EQ(user->WarningWithoutPrompt(Context::Background(), "w").error().Message(),
            "error opening tty: open /dev/tty: No such device or address");
}

TEST(Interaction, UnansweredSelectionTimesOutOnTheClock) {
  FakeTerminal t("");  // nobody types
  SetUser(t.user);
  auto methods = Methods();
  FakeClock clock;
  std::optional<Result<const UserAccessMethod*>> r;
  // The selection runs on its own thread because it blocks until the fake clock reaches its
  // deadline.
  std::thread waiter([&] { r = SelectUserAccessMethodWithTimeout(Context::Background(), methods, "web-1", clock); });
  // Waiting for one registered deadline makes sure the timer exists before time is advanced.
  ASSERT_TRUE(clock.WaitForDeadlines(1, std::chrono::seconds(10)));
  // After 89 seconds the prompt is still open; one more second reaches the 90-second limit and
  // ends the wait with the timeout error.
  clock.Advance(std::chrono::seconds(89));
  EXPECT_FALSE(r.has_value());
  clock.Advance(std::chrono::seconds(1));
  waiter.join();
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Message(), "request for user access method timed out");
  t.in_write.reset();  // the prompt ends; its answer stays unread
  // The next prompt waits for the abandoned one to free the console.
  EXPECT_TRUE(t.user->WarningWithoutPrompt(Context::Background(), ""));
  // Puts back a default console so that later tests do not use this test's pipes.
  SetUser(NewConsole());
}

TEST(Interaction, Filters) {
  UserAccessMethod m;
  // Credential names are matched exactly and with case: "managed" counts as RDP but "Managed"
  // counts as neither.
  for (auto [cred, ssh, rdp] : std::vector<std::tuple<std::string, bool, bool>>{
           {"ssh-certificate", true, false},
           {"encrypted-ssh-password", true, false},
           {"rdp-broker-certificate-admin", false, true},
           {"managed", false, true},
           {"Managed", false, false},
           {"other", false, false}}) {
    m.AccessCredential.value = cred;
    EXPECT_EQ(SSHUserAccessMethods(m), ssh) << cred;
    EXPECT_EQ(RDPUserAccessMethods(m), rdp) << cred;
  }
}

}  // namespace
}  // namespace kx::kxt::interaction
