/*
 * Tests the `log verify` and `log export` commands against sample logs written once per suite into
 * a temporary directory by the sessionlogtest helpers. Each test sets LogFlags, runs logVerify or
 * logExport with an in-memory writer and a key factory, and then compares the returned error
 * message and the collected output. Team() serves the samples' key list for key id gw-key-1, and
 * NoTeam() fails the way a client with no enrolled team does, which shows which paths never need
 * the team client.
 */
#include "kxt/sessionlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/unique_fd.h"
#include "logwriter.h"

namespace kx::kxt {
namespace {

namespace t = sessionlogtest;
namespace fs = std::filesystem;

// Reads in binary mode, so record bytes such as 0xff come back unchanged for comparison.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class SessionLogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps concurrent runs of the suite from sharing sample files.
    dir_ = new std::string(::testing::TempDir() + "/sessionlog-" + std::to_string(::getpid()));
    fs::create_directories(*dir_);
    // Samples are written once for the whole suite, and the tests below also write case.log and
    // output files into this same directory.
    t::WriteSamples(*dir_);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string Path(const std::string& name) { return *dir_ + "/" + name; }

  // The platform's keys: the samples' key list for every key id.
  TeamKeysFactory Team(int* fetches = nullptr) {
    // The outer lambda is the factory and the inner one is the key fetcher, so `fetches` counts
    // key lookups rather than team-client creations.
    return [fetches](const Context&) -> Result<gateway::gwd::signing::KeyFetcher> {
      return [fetches](const Context&, const std::string& id) -> Result<std::vector<jose::Jwk>> {
        if (fetches) ++*fetches;
        std::vector<jose::Jwk> out;
        // Any other key id gets an empty list, which is how unknown-key.log ends up with no known
        // signing key.
        if (id != "gw-key-1") return out;
        for (const auto& k : nlohmann::json::parse(ReadFile(Path("keys.json")))) {
          // keys.json is parsed again on every fetch, and a key that fails to parse ends the fetch
          // with that error.
          KX_ASSIGN_OR_RETURN(auto key, jose::Jwk::Parse(k.dump()));
          out.push_back(std::move(key));
        }
        return out;
      };
    };
  }
  // Its message, "no enrolled team", is what the export tests expect whenever a path asks for the
  // team client.
  static TeamKeysFactory NoTeam() {
    return [](const Context&) -> Result<gateway::gwd::signing::KeyFetcher> { return Error("no enrolled team"); };
  }

  struct Outcome {
    std::string out;
    std::string err;  // empty on success
  };
  // Uses the default flags: json format, verification on, and reading from the named file rather
  // than standard input.
  Outcome Verify(const std::string& name) {
    Outcome r;
    LogFlags f;
    f.args = {Path(name)};
    auto res = logVerify(Context::Background(), f, Team(), Collect(&r.out));
    if (!res) r.err = res.error().Message();
    return r;
  }
  Outcome Export(LogFlags f, const TeamKeysFactory& team) {
    Outcome r;
    auto res = logExport(Context::Background(), f, team, Collect(&r.out));
    if (!res) r.err = res.error().Message();
    return r;
  }
  // Appends every text and never fails, so any output collected before an error shows up in
  // Outcome::out.
  static gateways::WriteFunc Collect(std::string* out) {
    return [out](std::string_view s) -> Result<void> {
      out->append(s);
      return Ok();
    };
  }

  static std::string* dir_;
};
std::string* SessionLogTest::dir_ = nullptr;

TEST_F(SessionLogTest, VerifiesIntactLogsAndRefusesTamperedOnes) {
  // Only this case checks the printed success line; the others only check that no error came back.
  EXPECT_EQ(Verify("ssh-v2.log").out, "Session file signatures were successfully validated\n");
  EXPECT_EQ(Verify("ssh-v1.log").err, "");
  // Contrast with replaced.log at the end of this test, the version 2 counterpart, which fails the
  // hash check.
  EXPECT_EQ(Verify("replaced-v1.log").err, "");  // version 1 has no chain
  struct Case {
    std::string file, want;
  } cases[] = {
      {"flipped.log", "validation with signing key failed: blockseal: invalid signature"},
      {"removed.log",
       "unexpected block counter '3' does not match expected counter '2'. data may have been removed from the "
       "session log"},
      {"swapped.log",
       "unexpected block counter '3' does not match expected counter '2'. data may have been removed from the "
       "session log"},
      {"v1-hash.log",
       "block 2 contains data that is inconsistent with the log format version. this log file may have been "
       "tampered with!"},
      {"appended.log",
       "unexpected data found following end of transmission block, someone may have appended data at the end of "
       "this log"},
      {"truncated.log", "error reading block: unexpected EOF"},
      {"huge-claim.log", "error reading block: block length 4294967296 exceeds the limit of 16777216 bytes"},
      {"unknown-key.log", "invalid block: key reference does not correspond to any known valid signing key"},
      {"missing.log", "log file " + Path("missing.log") + " does not exist"},
  };
  // Streaming the file name into the check labels which sample failed.
  for (const auto& c : cases) EXPECT_EQ(Verify(c.file).err, c.want) << c.file;
  // Only the prefix is compared, because the hash values in the rest of the message depend on the
  // sample's bytes.
  EXPECT_TRUE(Verify("replaced.log").err.starts_with("block 3 hash does not match expected hash: expected "));
}

TEST_F(SessionLogTest, RefusesBadHeadersAndRecords) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {std::string("ZNA\x03\x00", 5), "invalid header: unsupported file version 3"},
      {std::string("ZNA\x02\x01", 5), "invalid end of header"},
      {std::string("ZNB\x02\x00", 5), "invalid header: invalid start of header"},
      {"ZNA\x02", "unexpected EOF"},
      {t::LogWriter::Header(2), "error reading block size: EOF"},
      {t::LogWriter::Header(2) + "\x85", "error reading block size: unexpected EOF"},
      {t::LogWriter::Header(2) + std::string(11, '\xff'), "error reading block size: varint overflows a 64-bit integer"},
      {t::LogWriter::Header(2) + "\x20" + std::string(10, 'x'), "error reading block: unexpected EOF"},
      {t::LogWriter::Header(2) + "\x02\xff\xff", "error decoding block: cannot parse invalid wire-format data"},
  };
  // A header is "ZNA", a version byte and a zero byte. "ZNA\x02" stops after four bytes, so
  // reading it fails with unexpected EOF. "\x85" has the varint continuation bit set, so the size
  // needs another byte that never comes. "\x20" claims a 32-byte record but only 10 bytes follow.
  for (const auto& c : cases) {
    // The temporary stream is flushed and closed at the end of this statement, so Verify reads the
    // whole case.
    std::ofstream(Path("case.log"), std::ios::binary) << c.content;
    EXPECT_EQ(Verify("case.log").err, c.want) << c.want;
  }
  // A log that stops right after a whole record, before its end of transmission.
  t::LogWriter w = t::SampleSession(2, t::MakeKey("gw-key-1", "gateway one"));
  std::string cut = t::LogWriter::Header(2);
  // Every block but the last is written, so reading stops with a plain EOF at the point where the
  // next block size should start.
  for (size_t i = 0; i + 1 < w.blocks().size(); ++i) cut += t::LogWriter::Record(w.blocks()[i]);
  std::ofstream(Path("case.log"), std::ios::binary) << cut;
  EXPECT_EQ(Verify("case.log").err, "error reading block size: EOF");
}

// A pipe has no known remaining length, so only the kMaxBlockSize cap can reject the claimed
// 4294967296-byte record.
TEST_F(SessionLogTest, ReadsFromStandardInputWithoutLengthChecksBeyondTheCap) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string data = ReadFile(Path("huge-claim.log"));
  ASSERT_EQ(::write(p[1], data.data(), data.size()), ssize_t(data.size()));
  // Closing the write end lets the reader see EOF once the data is used up.
  UniqueFd(p[1]).reset();
  // Standard input is saved here and restored after the export, so later tests read the real fd 0.
  UniqueFd saved(::dup(0));
  ::dup2(p[0], 0);
  UniqueFd(p[0]).reset();
  LogFlags f;
  f.use_stdin = true;
  f.insecure = true;
  // Because of --insecure and NoTeam, no key lookup is possible, so the error below comes only
  // from the length cap.
  Outcome r = Export(f, NoTeam());
  ::dup2(saved.get(), 0);
  saved.reset();
  EXPECT_EQ(r.err, "error reading block: block length 4294967296 exceeds the limit of 16777216 bytes");
  EXPECT_EQ(r.out, "");
}

TEST_F(SessionLogTest, ExportsJson) {
  LogFlags f;
  f.args = {Path("ssh-v2.log")};
  Outcome r = Export(f, Team());
  ASSERT_EQ(r.err, "");
  // The JSON document is written without a trailing newline.
  EXPECT_NE(r.out.back(), '\n');
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["frames"].size(), 8u);
  EXPECT_EQ(doc["previousBlockSha512256"], "");
  // Offsets come out as JSON strings, not numbers.
  EXPECT_EQ(doc["frames"][0]["offset"], "0");
  EXPECT_EQ(doc["frames"][0]["connectionMetadata"]["sshConnectionInfo"]["targets"][0], "web1");
  EXPECT_EQ(doc["frames"][3]["logRequest"]["io"]["direction"], "OUTGOING");
  // Frame data is compared as its base64 text.
  EXPECT_EQ(doc["frames"][3]["logRequest"]["io"]["data"], "YWINCg==");
  EXPECT_TRUE(r.out.starts_with("{\n  \"frames\": [\n    {\n"));

  // Reading or verification failures write no JSON at all.
  f.args = {Path("truncated.log")};
  // Frames are gathered until the queue closes and written only after that, so a failure partway
  // through leaves the output empty.
  r = Export(f, Team());
  EXPECT_EQ(r.err, "error reading block: unexpected EOF");
  EXPECT_EQ(r.out, "");

  // An RDP session is refused, and the reading still ends.
  f.args = {Path("rdp.log")};
  // Rejecting the RDP frames must not leave the reader blocked; the call returns with the error
  // prefixed "error writing output".
  r = Export(f, Team());
  EXPECT_EQ(r.err,
            "error writing output: unexpected session recording data, JSON format only supports exporting ssh "
            "connection logs");
  EXPECT_EQ(r.out, "");
}

TEST_F(SessionLogTest, ExportChecksFlagsAndFormats) {
  auto run = [&](LogFlags f, const TeamKeysFactory& team) { return Export(std::move(f), team).err; };
  LogFlags both;
  both.use_stdin = true;
  both.args = {"x"};
  // These flag checks come before anything is opened, so the file name "x" never has to exist.
  EXPECT_EQ(run(both, Team()), "You must specify --stdin or a file name to export, not both");
  EXPECT_EQ(run(LogFlags{}, Team()), "You must specify a session log file to export or --stdin");
  LogFlags mkv;
  mkv.args = {Path("ssh-v2.log")};
  mkv.format = "mkv";
  EXPECT_EQ(run(mkv, Team()), "output flag is required for mkv format");
  mkv.output = Path("out.mkv");
  // Once mkv has an output file, the platform check is what refuses it.
  EXPECT_EQ(run(mkv, Team()), "mkv format is only supported on select versions of Linux");
  EXPECT_EQ(run(mkv, NoTeam()), "no enrolled team");  // after opening the log, the team client is needed
  LogFlags other = mkv;
  other.format = "gif";
  EXPECT_EQ(run(other, Team()), "unsupported export format: 'gif'");
  other.insecure = true;
  // With --insecure, the format error shows the team client is never asked for.
  EXPECT_EQ(run(other, NoTeam()), "unsupported export format: 'gif'");
  // None of the failing runs above creates the output file.
  EXPECT_FALSE(fs::exists(Path("out.mkv")));

  // Signed with a key the platform doesn't know: only --insecure exports it, with no team.
  LogFlags unknown;
  unknown.args = {Path("unknown-key.log")};
  unknown.format = "asciinema";
  EXPECT_EQ(run(unknown, Team()), "invalid block: key reference does not correspond to any known valid signing key");
  unknown.insecure = true;
  // --insecure skips signature checks, so the unknown key no longer matters and no team is needed.
  EXPECT_EQ(run(unknown, NoTeam()), "");

  LogFlags exec;
  exec.args = {Path("exec.log")};
  exec.format = "asciinema";
  // exec.log holds no pty request, which asciinema export requires.
  EXPECT_EQ(run(exec, Team()),
            "error exporting to asciinema format: could not find pty request in session log. this session might not "
            "be an interactive session");
  exec.args = {Path("rdp.log")};
  EXPECT_EQ(run(exec, Team()),
            "error exporting to asciinema format: unexpected session recording data, asciinema format only supports "
            "exporting ssh connection logs");
}

TEST_F(SessionLogTest, OutputFileIsReplacedOnlyBySuccess) {
  const std::string out = Path("export.cast");
  std::ofstream(out) << "previous";
  ::chmod(out.c_str(), 0640);
  LogFlags f;
  f.args = {Path("flipped.log")};
  f.format = "asciinema";
  f.output = out;
  Outcome r = Export(f, Team());
  EXPECT_EQ(r.err, "validation with signing key failed: blockseal: invalid signature");
  EXPECT_EQ(ReadFile(out), "previous");
  // A failed export must not leave behind the ".sf-" temporary files used to stage the
  // replacement.
  for (const auto& e : fs::directory_iterator(*dir_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".sf-")) << e.path();
  }

  f.args = {Path("ssh-v2.log")};
  r = Export(f, Team());
  ASSERT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(out),
            "{\"version\":2,\"width\":80,\"height\":24,\"env\":{\"TERM\":\"xterm\"}}\n"
            "[0.5,\"i\",\"ls\\r\"]\n"
            "[1.5,\"o\",\"ab\\r\\n\"]\n"
            "[2,\"o\",\"\\u003chtml\\u003e \\u0026 \\\"quotes\\\" '\\r\\n\"]\n"
            "[2.25,\"o\",\"bad \\ufffd utf8\\r\\n\"]\n"
            "[3,\"o\",\"bye\\r\\n\"]\n");
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // Replacing an existing file keeps its 0640 mode.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const std::string fresh = Path("fresh.json");
  f.format = "json";
  f.output = fresh;
  ASSERT_EQ(Export(f, Team()).err, "");
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // A file that did not exist before is created with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kx::kxt
