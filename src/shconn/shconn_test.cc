/*
 * Checks the exact line form of each record kind, that every kind writes identical text after
 * Decode, and how Decode handles missing keys, leading zeros, extra keys and malformed lines. At
 * builds instants from Unix seconds, a sub-second fraction and a zone offset, so expected
 * timestamps can be written literally.
 */
#include "shconn/shconn.h"

#include <gtest/gtest.h>

namespace kx::shconn {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The offset changes only the written local form, not the instant: At(1714557600, 500ms, 2h) is
// written as 2024-05-01T12:00:00.5+02:00.
Instant At(int64_t unix_s, Duration frac = Duration(0), seconds offset = seconds(0)) {
  return Instant{SystemTime(seconds(unix_s)) + frac, offset};
}

TEST(ShconnTest, LineForms) {
  CMShellWinch w;
  w.Session = 7;
  w.Time = At(1714557600, milliseconds(500), hours(2));
  w.Lines = 24;
  w.Columns = 80;
  // The half second is written as .5, with trailing zeros trimmed.
  EXPECT_EQ(*w.Bytes(), "4 {\"s\":7,\"t\":\"2024-05-01T12:00:00.5+02:00\",\"lines\":24,\"cols\":80}\n");

  CMStartShell s;
  s.Session = 1;
  s.Time = At(0);
  s.Pid = 42;
  s.Uid = "1000";
  s.Username = "ann";
  EXPECT_EQ(*s.Bytes(),
            "0 {\"s\":1,\"t\":\"1970-01-01T00:00:00Z\",\"pid\":42,\"uid\":\"1000\",\"username\":\"ann\","
            "\"metadata\":null}\n");
  // An emplaced empty map is written as {}, not null.
  s.Metadata.emplace();
  EXPECT_NE(s.Bytes()->find("\"metadata\":{}"), std::string::npos);
  s.Metadata = std::map<std::string, std::string>{{"b", "2"}, {"a", "<1>"}};
  EXPECT_NE(s.Bytes()->find("\"metadata\":{\"a\":\"\\u003c1\\u003e\",\"b\":\"2\"}"), std::string::npos);

  CMShellExec e;
  e.Pid = -3;
  e.Time = At(0, Duration(123456789));
  // One full nanosecond count keeps all nine fraction digits; a negative pid goes through the
  // signed writer.
  EXPECT_EQ(*e.Bytes(), "1 {\"s\":0,\"t\":\"1970-01-01T00:00:00.123456789Z\",\"pid\":-3,\"cmd\":\"\",\"args\":null}\n");
  e.Args = std::vector<std::string>{};
  EXPECT_NE(e.Bytes()->find("\"args\":[]"), std::string::npos);

  CMShellOutput o;
  EXPECT_NE(o.Bytes()->find("\"data\":null"), std::string::npos);
  o.Data = "";
  EXPECT_NE(o.Bytes()->find("\"data\":\"\""), std::string::npos);
  // The length constructor keeps the trailing NUL, so the base64 text covers three bytes.
  o.Data = std::string("hi\0", 3);
  EXPECT_EQ(o.Bytes()->substr(0, 2), "2 ");
  EXPECT_NE(o.Bytes()->find("\"data\":\"aGkA\""), std::string::npos);

  CMSSHLogin l;
  l.User = "u";
  l.FromAddr = "127.0.0.1:22";
  EXPECT_EQ(*l.Bytes(),
            "5 {\"t\":\"1970-01-01T00:00:00Z\",\"user\":\"u\",\"from_addr\":\"127.0.0.1:22\",\"algo\":\"\","
            "\"pubkey\":\"\",\"auth_type\":\"\",\"cert_id\":\"\"}\n");

  CMAccountConflict c;
  c.Kind = "foreign_account";
  c.ObjectId = "u-1";
  c.Name = "alice";
  c.Account = "Alice";
  c.Sid = "S-1-5-21-1-2-3-1001";
  EXPECT_EQ(*c.Bytes(),
            "6 {\"t\":\"1970-01-01T00:00:00Z\",\"kind\":\"foreign_account\",\"id\":\"u-1\",\"name\":\"alice\","
            "\"account\":\"Alice\",\"sid\":\"S-1-5-21-1-2-3-1001\",\"owner_id\":\"\"}\n");
}

// Extreme values check that nothing is clamped or reformatted: UINT64_MAX session, INT64_MIN pid,
// a one-nanosecond fraction with a negative offset, 65535 lines, and newlines inside strings.
TEST(ShconnTest, RoundTrip) {
  auto start = std::make_unique<CMStartShell>();
  start->Session = UINT64_MAX;
  start->Time = At(1700000000, Duration(1), seconds(-3600));
  start->Pid = 9;
  start->Metadata = std::map<std::string, std::string>{{"k", "v\n"}};
  auto exec = std::make_unique<CMShellExec>();
  exec->Pid = INT64_MIN;
  exec->Cmd = "ls";
  exec->Args = std::vector<std::string>{"-l", "ü"};
  auto input = std::make_unique<CMShellInput>();
  input->Data = std::string("\x00\xff", 2);
  auto winch = std::make_unique<CMShellWinch>();
  winch->Lines = 65535;
  auto login = std::make_unique<CMSSHLogin>();
  login->CertId = "c";
  login->Pubkey = "ssh-ed25519 AAAA";
  std::vector<std::unique_ptr<ClientMsg>> msgs;
  msgs.push_back(std::move(start));
  msgs.push_back(std::move(exec));
  msgs.push_back(std::make_unique<CMShellOutput>());
  msgs.push_back(std::move(input));
  msgs.push_back(std::move(winch));
  msgs.push_back(std::move(login));
  auto conflict = std::make_unique<CMAccountConflict>();
  conflict->Kind = "claimed_name";
  conflict->Name = "line\nbreak";
  conflict->OwnerObjectId = "u-0";
  msgs.push_back(std::move(conflict));
  for (const auto& m : msgs) {
    std::string line = *m->Bytes();
    auto back = Decode(line);
    ASSERT_TRUE(back) << line << ": " << back.error().Message();
    EXPECT_EQ((*back)->Type(), m->Type());
    // Comparing written text rather than fields checks every member at once.
    EXPECT_EQ(*(*back)->Bytes(), line);
  }
}

TEST(ShconnTest, Decode) {
  auto empty = Decode("0 {}\n");
  ASSERT_TRUE(empty);
  auto* s = dynamic_cast<CMStartShell*>(empty->get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Session, 0u);
  EXPECT_EQ(s->Uid, "");
  // A missing metadata key leaves the optional empty, not an empty map.
  EXPECT_FALSE(s->Metadata);

  // Leading zeros in the kind are accepted, the unknown key extra is ignored, and the missing t
  // keeps its default.
  auto lead = Decode("0004 {\"s\":7,\"lines\":24,\"extra\":true}");
  ASSERT_TRUE(lead) << lead.error().Message();
  auto* w = dynamic_cast<CMShellWinch*>(lead->get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Session, 7u);
  EXPECT_EQ(w->Lines, 24);

  struct Case {
    std::string line;
    std::string want;
  };
  // 65535 passes ParseKind but exceeds the last kind, while 65536 fails earlier as out of range.
  std::vector<Case> cases = {
      {"4{}", "Client message is missing type."},
      {"7 {}", "Client message with unknown type."},
      {"65535 {}", "Client message with unknown type."},
      {"65536 {}", "message type \"65536\": out of range"},
      {"-1 {}", "message type \"-1\": not a decimal number"},
      {" {}", "message type \"\": not a decimal number"},
      {"4 {\"s\":\"7\"}", "json: cannot decode string into field CMShellWinch.s"},
      {"4 {\"lines\":70000}", "json: cannot decode number 70000 into field CMShellWinch.lines"},
      {"4 [1]", "json: cannot decode array into CMShellWinch"},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().Message(), c.want) << c.line;
  }
  // Truncated JSON must fail, but the parser's exact wording is not pinned.
  EXPECT_TRUE(Decode("4 {\"s\":").error().Message().size() > 0);
  EXPECT_TRUE(Decode("4 {}").has_value());
  EXPECT_TRUE(Is(Decode("nospace").error(), ErrClientMsgMissingType));
  EXPECT_TRUE(Is(Decode("9 {}").error(), ErrClientMsgUnknownType));
}

}  // namespace
}  // namespace kx::shconn
