#include "localkx/diag/diag.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "base/latch.h"
#include "client/useragent/useragent.h"
#include "localkx/diag/internal.h"
#include "localkx/state/state.h"
#include "standin.h"
#include "support/standin_env.h"

namespace kx::localkx::diag {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

auto* const g_env = ::testing::AddGlobalTestEnvironment(new testsupport::StandInEnv);

struct Member {
  std::string data;
  uint16_t method = 0;
  time_t mtime = 0;
  uint32_t mode = 0;
};

// Every member of a zip file, read back with libzip.
std::map<std::string, Member> ReadZip(const std::string& path) {
  std::map<std::string, Member> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << "zip_open " << err;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    Member m;
    m.method = st.comp_method;
    m.mtime = st.mtime;
    zip_uint8_t os;
    zip_uint32_t attr;
    zip_file_get_external_attributes(za, i, 0, &os, &attr);
    m.mode = (attr >> 16) & 07777;
    zip_file_t* f = zip_fopen_index(za, i, 0);
    char buf[4096];
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) m.data.append(buf, n);
    zip_fclose(f);
    out[st.name] = std::move(m);
  }
  zip_close(za);
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx-diag-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("TMPDIR", dir_.c_str(), 1);
    setenv("ProgramData", (dir_ + "/ProgramData").c_str(), 1);
    setenv("LOCALAPPDATA", (dir_ + "/Local").c_str(), 1);
    appdir::SetHostProbe(appdir::HostProbe{[](const std::string& n) {
                                             const char* v = getenv(n.c_str());
                                             return std::string(v ? v : "");
                                           },
                                           nullptr, nullptr});
  }
  void TearDown() override {
    appdir::ResetHostProbe();
    unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  std::unique_ptr<D> Bundle(std::vector<std::unique_ptr<Provider>> providers) {
    auto d = D::New(std::move(providers));
    EXPECT_TRUE(d) << d.error().Message();
    return d ? std::move(*d) : nullptr;
  }
  static json Rows(const std::map<std::string, Member>& zip) {
    auto it = zip.find("meta/errors.json");
    return it == zip.end() ? json() : json::parse(it->second.data);
  }

  std::string dir_;
};

// Entries, rows and member headers; what is not a regular file is never read.
TEST_F(DiagTest, GatherCollectsFilesAndListsWhatCannotBeRead) {
  const std::string log = Write("logs/kxtd/a.txt", std::string(100000, 'x') + "end\n");
  fs::last_write_time(log, fs::file_time_type::clock::now() - std::chrono::hours(50));
  ::chmod(log.c_str(), 0640);
  fs::create_symlink(dir_ + "/gone", dir_ + "/logs/kxtd/dangling.txt");
  ASSERT_EQ(::mkfifo((dir_ + "/logs/kxtd/fifo.txt").c_str(), 0600), 0);
  fs::create_directories(dir_ + "/logs/kxtd/dir.txt");
  Write("conf/kxtd.yaml", "ForwardProxy: http://bob:HIDDEN-PW@proxy.example:3128\nServerURL: https://h.example\n");

  std::vector<std::unique_ptr<Provider>> ps;
  ps.push_back(internal::GlobProvider("windows/logs/kxtd", dir_ + "/logs/kxtd/*.txt"));
  ps.push_back(internal::GlobProvider("windows/logs/broker", dir_ + "/no-such-dir/*.txt"));
  ps.push_back(internal::ConfigGlob(dir_ + "/conf/kxtd.*"));
  auto d = Bundle(std::move(ps));
  ASSERT_TRUE(d);
  const mode_t old = ::umask(0);
  auto s = d->Gather(Context::Background());
  ::umask(old);
  ASSERT_TRUE(s) << s.error().Message();

  struct stat st;
  ASSERT_EQ(::stat(d->ZipPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto zip = ReadZip(d->ZipPath());
  const std::string conf = dir_.substr(1) + "/conf/kxtd.yaml";
  for (const char* name : {"windows/logs/kxtd/a.txt", "meta/errors.json", "meta/metadata.json"}) {
    EXPECT_TRUE(zip.count(name)) << name;
  }
  ASSERT_TRUE(zip.count(conf)) << conf;
  EXPECT_EQ(zip.size(), 4u);
  const Member& a = zip["windows/logs/kxtd/a.txt"];
  EXPECT_EQ(a.data, Slurp(log));
  EXPECT_EQ(a.method, ZIP_CM_DEFLATE);
  EXPECT_EQ(a.mode, 0640u);
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_LE(std::abs(a.mtime - st.st_mtime), 2);
  EXPECT_EQ(zip[conf].data, "ForwardProxy: http://bob:xxxxx@proxy.example:3128\nServerURL: https://h.example\n");

  json rows = Rows(zip);
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  std::set<std::string> names;
  for (const auto& r : rows) names.insert(r["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"windows/logs/kxtd/dangling.txt", "windows/logs/kxtd/dir.txt",
                                          "windows/logs/kxtd/fifo.txt"}));
  json meta = json::parse(zip["meta/metadata.json"].data);
  EXPECT_EQ(meta["file_format"], "1");
  EXPECT_TRUE(meta.contains("version") && meta.contains("created_at") && meta.contains("created_by"));

  // Without failures there is no error list.
  std::vector<std::unique_ptr<Provider>> clean;
  clean.push_back(internal::GlobProvider("logs", log));
  auto d2 = Bundle(std::move(clean));
  ASSERT_TRUE(d2->Gather(Context::Background()));
  auto zip2 = ReadZip(d2->ZipPath());
  EXPECT_EQ(zip2.size(), 2u);
  EXPECT_FALSE(zip2.count("meta/errors.json"));
}

// A log that grows while the bundle is written is cut at the size it had
// when its entry was added.
// A proxy password of each kind a configuration may hold leaves no trace in
// the bundle, whatever the format of the file.
TEST_F(DiagTest, ConfigurationURLPasswordsAreMaskedWhole) {
  const std::vector<std::string> passwords = {
      "Plain123", "a-b.c_d~e", "p%40ss%2F%3A", "!$&'()*+,;=", "Q'uote", "pa:ss", "p@ss", "@p@@ss@", "pa/ss",
      "3128/x",   "pa?ss",     "pa#ss",        "a/b@c",       "p\xc3\xa4ss"};
  std::string yaml, json_text = "{", want_yaml, want_json = "{";
  for (size_t i = 0; i < passwords.size(); ++i) {
    const std::string key = i == 0 ? "ForwardProxy" : fmt::format("Proxy{}", i);
    yaml += fmt::format("{}: http://pxuser:{}@proxy.example:3128\n", key, passwords[i]);
    want_yaml += fmt::format("{}: http://pxuser:xxxxx@proxy.example:3128\n", key);
    json_text += fmt::format("{}\"{}\": \"https://pxuser:{}@[::1]:3128/\"", i ? ", " : "", key, passwords[i]);
    want_json += fmt::format("{}\"{}\": \"https://pxuser:xxxxx@[::1]:3128/\"", i ? ", " : "", key);
  }
  json_text += "}\n";
  want_json += "}\n";
  Write("conf/kxtd.yaml", yaml);
  Write("conf/kxtd.json", json_text);
  std::vector<std::unique_ptr<Provider>> ps;
  ps.push_back(internal::ConfigGlob(dir_ + "/conf/kxtd.*"));
  auto d = Bundle(std::move(ps));
  ASSERT_TRUE(d);
  auto s = d->Gather(Context::Background());
  ASSERT_TRUE(s) << s.error().Message();
  auto zip = ReadZip(d->ZipPath());
  const std::string conf = dir_.substr(1) + "/conf/kxtd.";
  EXPECT_EQ(zip[conf + "yaml"].data, want_yaml);
  EXPECT_EQ(zip[conf + "json"].data, want_json);
}

TEST_F(DiagTest, GrowingLogIsCutAtItsMeasuredSize) {
  const std::string log = Write("grow.txt", "first part\n");
  class Grower final : public Provider {
   public:
    explicit Grower(std::string path) : path_(std::move(path)) {}
    std::string Name() const override { return "grower"; }
    Result<void> Open(const Context&) override { return Ok(); }
    Result<DataList> Data(const Context&) override {
      DataList out;
      out.push_back(FileData("grow.txt", path_));
      // Added after the log's entry: appends to it before the archive is written.
      class Appender final : public diag::Data {
       public:
        explicit Appender(std::string p) : p_(std::move(p)) {}
        void Close() override {}
        Result<FileStat> FileInfo(const Context&) override {
          std::ofstream(p_, std::ios::app) << "written later\n";
          return Error("appender adds no member");
        }
        Result<std::unique_ptr<ByteReader>> Reader(const Context&) override { return Error("unused"); }
        std::string ZipFileName() const override { return "appender"; }

       private:
        std::string p_;
      };
      out.push_back(std::make_unique<Appender>(path_));
      return out;
    }

   private:
    std::string path_;
  };
  std::vector<std::unique_ptr<Provider>> ps;
  ps.push_back(std::make_unique<Grower>(log));
  auto d = Bundle(std::move(ps));
  ASSERT_TRUE(d->Gather(Context::Background()));
  EXPECT_EQ(Slurp(log), "first part\nwritten later\n");
  EXPECT_EQ(ReadZip(d->ZipPath())["grow.txt"].data, "first part\n");
}

TEST_F(DiagTest, ClientStateLosesItsSecretsOnly) {
  const std::string fixture = Slurp(std::string(KX_STATE_TESTDATA) + "/state.json");
  std::vector<std::unique_ptr<Provider>> ps;
  ps.push_back(internal::StateProvider([&]() -> Result<state::State> { return state::State::Decode(fixture); }));
  auto d = Bundle(std::move(ps));
  ASSERT_TRUE(d->Gather(Context::Background()));
  auto zip = ReadZip(d->ZipPath());
  ASSERT_TRUE(zip.count("client/state.json"));
  EXPECT_FALSE(zip.count("meta/errors.json"));
  json got = json::parse(zip["client/state.json"].data);
  json want = json::parse(fixture);
  for (auto& team : want["teams"]) {
    team["token"] = "";
    team["client_token"] = "";
    if (team.contains("dm_credentials")) {
      for (auto& c : team["dm_credentials"]) c["private_key"] = "";
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(zip["client/state.json"].data.find("v1::"), std::string::npos);
}

TEST_F(DiagTest, GatewayConfigurationWithSecretsOmitted) {
  const std::string conf = Write("ProgramData/Kestrix/kxt-gatewayd.yaml",
                                 "SetupToken: SETUP-MARK\nListenPort: 7300\nLDAP:\n  BindPassword: LDAP-MARK\n"
                                 "  Host: ldap.example\n");
  std::vector<std::unique_ptr<Provider>> ps;
  ps.push_back(internal::GatewayViperProvider(false));
  ps.push_back(internal::GatewayViperProvider(true));
  auto d = Bundle(std::move(ps));
  ASSERT_TRUE(d->Gather(Context::Background()));
  auto zip = ReadZip(d->ZipPath());
  const std::string name = conf.substr(1);
  ASSERT_TRUE(zip.count(name));
  ASSERT_TRUE(zip.count(name + "-with-all-defaults"));
  for (const auto& n : {name, name + "-with-all-defaults"}) {
    const std::string& text = zip[n].data;
    EXPECT_EQ(text.find("MARK"), std::string::npos) << text;
    EXPECT_NE(text.find("setuptoken: omitted"), std::string::npos) << text;
    EXPECT_NE(text.find("bindpassword: omitted"), std::string::npos) << text;
    EXPECT_NE(text.find("ldap.example"), std::string::npos) << text;
  }
  EXPECT_EQ(zip[name].data.find("accessport"), std::string::npos);
  EXPECT_NE(zip[name + "-with-all-defaults"].data.find("accessport: 7234"), std::string::npos);

  // Without the file both providers fail Open and add a row each, no member.
  fs::remove(conf);
  std::vector<std::unique_ptr<Provider>> again;
  again.push_back(internal::GatewayViperProvider(false));
  auto d2 = Bundle(std::move(again));
  ASSERT_TRUE(d2->Gather(Context::Background()));
  auto zip2 = ReadZip(d2->ZipPath());
  EXPECT_EQ(zip2.size(), 2u);
  json rows = Rows(zip2);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "gateway-config-viper:");
  EXPECT_TRUE(rows[0]["error"].get<std::string>().starts_with(
      "could not read gateway config file: could not read config file \"\": "));
}

// Close from another thread ends a Gather blocked in a provider.
TEST_F(DiagTest, CloseEndsAGatherBlockedInAProvider) {
  class Blocking final : public Provider {
   public:
    explicit Blocking(Latch* entered) : entered_(entered) {}
    std::string Name() const override { return "blocking"; }
    Result<void> Open(const Context& ctx) override {
      entered_->Done();
      ctx.Wait();
      return *ctx.Err();
    }
    Result<DataList> Data(const Context&) override { return DataList{}; }

   private:
    Latch* entered_;
  };
  Latch entered(1);
  std::vector<std::unique_ptr<Provider>> ps;
  ps.push_back(std::make_unique<Blocking>(&entered));
  auto d = Bundle(std::move(ps));
  std::optional<Result<void>> got;
  std::thread t([&] { got = d->Gather(Context::Background()); });
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(10)));
  d->Close();
  t.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(Is(got->error(), kErrCanceled));
}

TEST_F(DiagTest, SubmitPostsTheZipAndReadsTheSupportCode) {
  const std::string uploads = dir_ + "/uploads";
  fs::create_directories(uploads);
  auto si = standin::StandIn::New(json{{"diag_upload_dir", uploads}}.dump(), testsupport::StandInEnv::pki);
  ASSERT_TRUE(si) << si.error().Message();
  auto port = (*si)->Start();
  ASSERT_TRUE(port);
  setenv("KXT_DIAG_HOST", fmt::format("127.0.0.1:{}", *port).c_str(), 1);

  Write("big.txt", std::string(3 << 20, 'q'));
  std::vector<std::unique_ptr<Provider>> ps;
  ps.push_back(internal::GlobProvider("logs", dir_ + "/big.txt"));
  auto d = Bundle(std::move(ps));
  ASSERT_TRUE(d->Gather(Context::Background()));
  auto& ua = client::useragent::DefaultKXTD();
  const std::string fmt_url = "https://%s/v1/submit-server-diag";
  auto r = d->submit(Context::Background(), fmt_url, &ua, "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->support_code.starts_with("KX-"));
  auto reqs = (*si)->RequestsTo("/v1/submit-server-diag");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].headers["accept"], "application/json");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/octet-stream");
  EXPECT_EQ(reqs[0].headers["content-length"], std::to_string(fs::file_size(d->ZipPath())));
  EXPECT_NE(reqs[0].headers["user-agent"].find("kxtd"), std::string::npos);
  ASSERT_EQ(reqs[0].upload_bytes, fs::file_size(d->ZipPath()));
  std::string saved;
  for (const auto& e : fs::directory_iterator(uploads)) saved = e.path();
  EXPECT_EQ(Slurp(saved), Slurp(d->ZipPath()));

  // Failures: an error status quotes the URL, the status and the body; a
  // success that is not JSON is a decoding error.
  const std::string url = fmt::format("https://127.0.0.1:{}/v1/submit-server-diag", *port);
  ASSERT_TRUE((*si)->ReplaceScenario(json{{"diag_answer", {{"status", 500}, {"body", "try later"}}}}.dump()));
  r = d->submit(Context::Background(), fmt_url, &ua, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Submission Error: (url=" + url + " status=500) try later");
  ASSERT_TRUE((*si)->ReplaceScenario(json{{"diag_answer", {{"status", 200}, {"body", "<html>"}}}}.dump()));
  r = d->submit(Context::Background(), fmt_url, &ua, "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("json"), std::string::npos) << r.error().Message();
  unsetenv("KXT_DIAG_HOST");
  (*si)->Stop();
}

}  // namespace
}  // namespace kx::localkx::diag
