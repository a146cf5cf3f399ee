/*
 * Tests the configuration decoder and editor. Decode fills structs that describe their own shape
 * through Bind. Get and Set reach one bound holder by section and key. EditAndSave rewrites a file
 * on disk. Record and SSHSection give Binder the shape to decode into: holders that keep a value,
 * whether it is set and the file position it came from, plus a plain double and a plain unsigned
 * field. Error tests compare exact messages, which carry the file path, line and column. Files
 * live in a per-test temporary directory, and the interop test checks the written files with the
 * system Python's hcl module, skipping when that module is missing.
 */
#include "sectionfile/sectionfile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"

namespace kx::sectionfile {
namespace {

// Binds one key of each holder kind, plus a double and an unsigned, so each conversion path of
// Decode and Set is reached.
struct SSHSection {
  Bool Enable;
  Int64 Timeout;
  String Screensize;
  StringSlice Keys;
  double Ratio = 0;
  unsigned Port = 0;
  // Keys are matched by the strings given here, not by member names, so a file writes
  // timeout_seconds to reach Timeout.
  void Bind(Binder& b) {
    b.Key("enable", Enable);
    b.Key("timeout_seconds", Timeout);
    b.Key("screensize", Screensize);
    b.Key("keys", Keys);
    b.Key("ratio", Ratio);
    b.Key("port", Port);
    b.Key("", Ratio);  // ignored
  }
};

// A top-level key plus one section; blocks named ssh, bare or quoted, fill SSH.
struct Record {
  SSHSection SSH;
  String Top;
  void Bind(Binder& b) {
    b.Section("ssh", SSH);
    b.Key("top", Top);
  }
};

// One const instance serves every test, so Decode, Get, Set and EditAndSave must all be callable
// on a const object.
const HC hc;

// Reads the whole file through its stream buffer so tests can compare the exact bytes EditAndSave
// wrote.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Owns a fresh directory for one test and deletes the whole tree when it goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/sectionfile-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Plain concatenation with "/", so dir / "new/kxt.conf" names a file inside a subdirectory that
  // may not exist yet.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

TEST(Decode, AcceptedShapesAndValues) {
  Record r;
  // The source mixes a bare and a quoted section name, a hex literal for an Int64, a number for a
  // String, an empty list, a when block that must be skipped, and a second ssh block that
  // overrides an earlier key.
  ASSERT_TRUE(hc.Decode(&r, "f.conf", R"(top = "t"
section ssh { enable = "true" }
section "ssh" {
  timeout_seconds = 0x1e
  screensize = 1024
  keys = []
  ratio = 1.5
}
when "anything" { garbage = 1 }
section "ssh" { timeout_seconds = "30" }
)"));
  EXPECT_EQ(r.Top.Value(), "t");
  EXPECT_TRUE(r.SSH.Enable.Value());
  // Both blocks give 30, because 0x1e is 30, so only the Source checks below show which block won.
  EXPECT_EQ(r.SSH.Timeout.Value(), 30);
  EXPECT_EQ(r.SSH.Timeout.Source().line, 10);  // the later block wins, with its position
  // Columns are 1-based and point at the value: in the tenth line, the opening quote of "30" is
  // character 35.
  EXPECT_EQ(r.SSH.Timeout.Source().column, 35);
  // A number bound to a String keeps its literal text.
  EXPECT_EQ(r.SSH.Screensize.Value(), "1024");
  ASSERT_TRUE(r.SSH.Keys.Value().has_value());
  EXPECT_TRUE(r.SSH.Keys.Value()->empty());
  // Column 10 is the opening bracket in the line reading keys = [] with two spaces of indent.
  EXPECT_EQ(r.SSH.Keys.Source().column, 10);
  EXPECT_EQ(r.SSH.Ratio, 1.5);

  // An empty source leaves every holder unset; an unset StringSlice is nullopt, unlike the empty
  // list decoded above.
  Record empty;
  ASSERT_TRUE(hc.Decode(&empty, "f.conf", ""));
  EXPECT_FALSE(empty.SSH.Enable.IsSet());
  EXPECT_FALSE(empty.SSH.Keys.Value().has_value());
  // A null destination is reported as an error, not dereferenced.
  EXPECT_EQ(hc.Decode<Record>(nullptr, "f", "").error().Message(), "out must be a pointer");
}

// Every message except the ParseBool one starts with the path, line and column of the offending
// item.
TEST(Decode, ErrorsNameFileLineAndColumn) {
  struct Case {
    std::string src;
    std::string message;
  };
  std::vector<Case> cases = {
      {"section \"ssh\" {\n  enable = true\n  bogus = 1\n}", "At /c/kxt.conf:3:3: unknown key: ssh.bogus"},
      {"\"section\" \"ssh\" { }", "At /c/kxt.conf:1:1: unkown section type '\"section\"' expected 'section' or 'when'"},
      {"when \"a\" \"b\" { }", "At /c/kxt.conf:1:1: invalid config: expected: section, when, or top level key: "
                               "item{keys:[when \"a\" \"b\"] value:{...0 items}}"},
      {"section \"nope\" {}", "At /c/kxt.conf:1:9: unknown section: nope"},
      {"other = 1", "At /c/kxt.conf:1:1: unknown key: other"},
      {"section ssh {\n a b {}\n}", "At /c/kxt.conf:2:2: expected flat keys under section ssh"},
      {"section ssh { enable = \"yes\" }", "ParseBool: parsing \"yes\": invalid syntax"},
      {"section ssh { enable = 1 }", "At /c/kxt.conf:1:24: enable: unknown type NUMBER"},
      {"section ssh { timeout_seconds = 1.5 }", "At /c/kxt.conf:1:33: timeout_seconds: unknown type FLOAT"},
      {"section ssh { screensize = true }", "At /c/kxt.conf:1:28: screensize: unknown type for string BOOL"},
      {"section ssh { keys = \"a\" }", "At /c/kxt.conf:1:22: keys: unknown type for string slice STRING"},
      {"section ssh {\n  keys = [\"a\", 1]\n}", "At /c/kxt.conf:2:10: keys[1]: unknown entry type for string slice NUMBER"},
      {"section ssh { keys = [[\"a\"]] }", "At /c/kxt.conf:1:22: keys[0]: unknown entry for string slice list"},
      {"section ssh { ratio = 1 }", "At /c/kxt.conf:1:23: ratio: unknown type NUMBER"},
      {"section ssh { port = 22 }", "At /c/kxt.conf:1:22: port: unknown kind to decode into: uint"},
      {"section ssh { enable = \"x }", "At /c/kxt.conf:1:24: literal not terminated"},
      {"{\"top\": \"v\"}", "At /c/kxt.conf:1:2: unknown key: \"top\""},
      {"{\"section\": {\"ssh\": {\"enable\": true}}}",
       "At /c/kxt.conf:1:2: unkown section type '\"section\"' expected 'section' or 'when'"},
  };
  // A fresh Record per case keeps values decoded by one case from affecting the next.
  for (const auto& c : cases) {
    Record r;
    Result<void> s = hc.Decode(&r, "/c/kxt.conf", c.src);
    ASSERT_FALSE(s) << c.src;
    EXPECT_EQ(s.error().Message(), c.message) << c.src;
  }
}

TEST(GetSet, ConvertsByHolderKind) {
  Record r;
  // The first member of the result is a variant, and its alternative, Int64* here, tells the
  // holder kind and points at the bound member.
  auto got = hc.Get(&r, "ssh", "timeout_seconds");
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<Int64*>(got->first), &r.SSH.Timeout);
  EXPECT_EQ(hc.Get(&r, "nope", "x").error().Message(), "unknown section: nope");
  EXPECT_EQ(hc.Get(&r, "ssh", "x").error().Message(), "unknown key: x in section ssh");

  struct Case {
    std::string key;
    Value value;
    std::string error;
  };
  // String values are converted by holder kind: raw text for String, case-sensitive "true" or
  // "false" for Bool, a JSON array of strings for StringSlice, while Int64 refuses text. Native
  // values must match the kind: int32 widens into Int64, but bool does not. That error quotes the
  // holder's current state, value 7 from the case before, so the cases must run in this order.
  std::vector<Case> cases = {
      {"screensize", std::string("1x1"), ""},
      {"enable", std::string("true"), ""},
      {"enable", std::string("True"), "key: ssh.enable failed to set bool from string: 'True'"},
      {"keys", std::string(R"(["a","b"])"), ""},
      {"keys", std::string(R"(["a",1])"), "'ssh.keys' must be a list of strings"},
      {"timeout_seconds", std::string("5"), "key: ssh.timeout_seconds failed to set from string"},
      {"timeout_seconds", int32_t{7}, ""},
      {"timeout_seconds", true,
       "unknown key: ssh.timeout_seconds is sectionfile.Int64, not known type, failed to set to from "
       "'{source:- value:7 isset:true}'"},
      {"enable", false, ""},
      {"keys", std::vector<std::string>{"z"}, ""},
  };
  for (const auto& c : cases) {
    // All cases write to the same r, so each key ends with the value of its last successful Set.
    Result<void> s = hc.Set(&r, "ssh", c.key, c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.key << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s) << c.key;
      EXPECT_EQ(s.error().Message(), c.error);
    }
  }
  EXPECT_EQ(r.SSH.Screensize.Value(), "1x1");
  EXPECT_FALSE(r.SSH.Enable.Value());
  EXPECT_EQ(r.SSH.Timeout.Value(), 7);
  EXPECT_EQ(*r.SSH.Keys.Value(), std::vector<std::string>{"z"});
  // A value set in code has no file position, so its Source stays invalid.
  EXPECT_FALSE(r.SSH.Screensize.Source().IsValid());
}

TEST(EditAndSave, CreatesTheFileAndKeepsTheRest) {
  TempDir dir;
  std::string path = dir / "new/kxt.conf";
  // The parent directory new does not exist, so EditAndSave must create it as well as the file.
  ASSERT_TRUE(hc.EditAndSave(Context::Background(), path, "rdp", "screensize", std::string("1x1")));
  EXPECT_EQ(ReadAll(path), "section \"rdp\" {\n  screensize = \"1x1\"\n}\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // A created file gets 0600 and a created directory gets 0700, whatever the process umask allows.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The input has comments, a duplicated key, two ssh blocks, a top-level key and a when block, to
  // check what a rewrite keeps.
  std::ofstream(path) << R"(# settings
section "ssh" {
  enable = false # keep me
  enable = true
}
top = "x"
section ssh { other = 1 }
when "os" { a = 1 }
)";
  // The value holds a quote, a backslash and a newline, to check escaping.
  ASSERT_TRUE(hc.EditAndSave(Context::Background(), path, "ssh", "enable", std::string("a \"q\" \\ \n")));
  // In the first ssh block, only the first enable line is rewritten, keeping its trailing comment,
  // and the later duplicate stays. The second ssh block, which lacked the key, gets it appended.
  // The output also expands single-line blocks and puts blank lines between top-level items.
  EXPECT_EQ(ReadAll(path), R"(# settings
section "ssh" {
  enable = "a \"q\" \\ \n" # keep me
  enable = true
}

top = "x"

section ssh {
  other = 1
  enable = "a \"q\" \\ \n"
}

when "os" {
  a = 1
}
)");
  // A failed edit must leave the file byte for byte as it was.
  std::string before = ReadAll(path);
  Result<void> bad = hc.EditAndSave(Context::Background(), path, "ssh", "enable", 1.5);
  ASSERT_FALSE(bad);
  // The position 2:1 is the start of the first matching section block.
  EXPECT_EQ(bad.error().Message(), "At " + path + ":2:1: invalid set: unknown type float64 trying to set ssh.enable = 1.5");
  EXPECT_EQ(ReadAll(path), before);
  // The file does not exist, so the message carries no position prefix.
  Result<void> none = hc.EditAndSave(Context::Background(), dir / "empty.conf", "a", "b", std::monostate{});
  EXPECT_EQ(none.error().Message(), "invalid set: unknown type <nil> trying to set a.b = <nil>");
  std::ofstream(dir / "broken.conf") << "section \"ssh\" {\n  a b {}\n}\n";
  // The column here is 3, not 2 as in the same Decode case, because this file indents by two
  // spaces.
  EXPECT_EQ(hc.EditAndSave(Context::Background(), dir / "broken.conf", "ssh", "k", true).error().Message(),
            "At " + (dir / "broken.conf") + ":2:3: expected flat keys under section ssh");
}

TEST(EditAndSave, KeepsTheModeOfAnExistingFile) {
  TempDir dir;
  std::string path = dir / "kxt.conf";
  for (mode_t mode : {0644, 0640, 0600}) {
    SCOPED_TRACE(mode);
    // Each round rewrites the content, then sets the mode that EditAndSave must preserve.
    std::ofstream(path) << "section \"rdp\" {\n}\n";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_TRUE(hc.EditAndSave(Context::Background(), path, "rdp", "screensize", std::string("1x1")));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
  }
}

// pyhcl reads what EditAndSave writes. It unescapes only \" and \\, so the
// other escapes compare as written.
std::string AsPyhclReads(const std::string& v) {
  // QuoteString's result includes the surrounding quotes, so the loop skips the first and last
  // characters. For example, a"b is quoted as "a\"b" and comes back as a"b, while \n stays as a
  // backslash followed by n.
  std::string q = hcl::QuoteString(v);
  std::string out;
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] == '\\' && (q[i + 1] == '"' || q[i + 1] == '\\')) {
      // The pre-increment consumes the escaped character, so the backslash is dropped.
      out += q[++i];
    } else {
      out += q[i];
    }
  }
  return out;
}

TEST(Interop, PyhclLoadsEveryEditedFile) {
  // Probing the import first turns a missing module into a skip instead of a failure.
  auto probe = RunProcess(Context::Background(), {.argv = {KX_SYSTEM_PYTHON, "-c", "import hcl"}, .err = Stdio::kPipe});
  if (!probe || !probe->status.Success()) GTEST_SKIP() << "python3-pyhcl is not installed";
  TempDir dir;
  std::string path = dir / "kxt.conf";
  // Each edit adds one more key to the same file in section s, and after every write the whole
  // file is loaded again.
  std::vector<std::pair<std::string, Value>> edits = {
      {"quotes", std::string("say \"hi\"")},
      {"backslash", std::string("C:\\Users\\me\\x")},
      {"newline", std::string("a\nb\r\n")},
      {"control", std::string("bell\a tab\t nul\x01 esc\x1b del\x7f")},
      {"unicode", std::string("grüße 日本 😀")},
      {"invalid_utf8", std::string("\xff\xfe")},
      {"list", std::vector<std::string>{"x", "y \"z\"", ""}},
      {"empty_list", std::vector<std::string>{}},
      {"number", int64_t{-9007199254740993}},
      {"small", int32_t{42}},
      {"flag", true},
  };
  // The expectation grows with every edit, because the file keeps all earlier keys.
  nlohmann::json want = nlohmann::json::object();
  for (const auto& [key, value] : edits) {
    ASSERT_TRUE(hc.EditAndSave(Context::Background(), path, "s", key, value)) << key;
    nlohmann::json& w = want["section"]["s"][key];
    if (auto s = std::get_if<std::string>(&value)) w = AsPyhclReads(*s);
    if (auto l = std::get_if<std::vector<std::string>>(&value)) {
      w = nlohmann::json::array();
      for (const auto& e : *l) w.push_back(AsPyhclReads(e));
    }
    if (auto i = std::get_if<int64_t>(&value)) w = *i;
    if (auto i = std::get_if<int32_t>(&value)) w = *i;
    if (auto b = std::get_if<bool>(&value)) w = *b;

    // surrogateescape lets Python read the invalid UTF-8 value, and ensure_ascii makes the printed
    // JSON ASCII so it parses here.
    auto py = RunProcess(Context::Background(),
                         {.argv = {KX_SYSTEM_PYTHON, "-c",
                                   "import hcl, json, sys\n"
                                   "print(json.dumps(hcl.load(open(sys.argv[1], encoding='utf-8', "
                                   "errors='surrogateescape')), ensure_ascii=True))",
                                   path},
                          .out = Stdio::kPipe,
                          .err = Stdio::kPipe});
    ASSERT_TRUE(py && py->status.Success()) << key << ": " << (py ? py->err : "") << "\n" << ReadAll(path);
    // Parsing without exceptions yields a discarded value on bad output, which then fails the
    // comparison instead of throwing.
    auto got = nlohmann::json::parse(py->out, nullptr, false);
    EXPECT_EQ(got, want) << key << "\n" << ReadAll(path);
  }
  // And we read back exactly the values written.
  struct S {
    String quotes, backslash, newline, control, unicode, invalid_utf8;
    StringSlice list, empty_list;
    Int64 number, small;
    Bool flag;
    // Comma expressions bind several keys per statement; order does not matter because keys are
    // looked up by name.
    void Bind(Binder& b) {
      b.Key("quotes", quotes), b.Key("backslash", backslash), b.Key("newline", newline), b.Key("control", control);
      b.Key("unicode", unicode), b.Key("invalid_utf8", invalid_utf8), b.Key("list", list);
      b.Key("empty_list", empty_list), b.Key("number", number), b.Key("small", small), b.Key("flag", flag);
    }
  };
  struct File {
    S s;
    void Bind(Binder& b) { b.Section("s", s); }
  } f;
  // Decoding the file back checks that our own reader returns every value exactly, including the
  // bytes that pyhcl sees only through escapes.
  ASSERT_TRUE(hc.Decode(&f, path, ReadAll(path)));
  EXPECT_EQ(f.s.control.Value(), "bell\a tab\t nul\x01 esc\x1b del\x7f");
  EXPECT_EQ(f.s.invalid_utf8.Value(), "\xff\xfe");
  EXPECT_EQ(f.s.newline.Value(), "a\nb\r\n");
  EXPECT_EQ(*f.s.list.Value(), (std::vector<std::string>{"x", "y \"z\"", ""}));
  EXPECT_EQ(f.s.number.Value(), -9007199254740993);
}

}  // namespace
}  // namespace kx::sectionfile
