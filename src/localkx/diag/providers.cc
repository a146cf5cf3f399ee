// The bundle's entries and providers, and the provider set of each program.
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "base/errorf.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/text.h"
#include "base/urlmask.h"
#include "base/unique_fd.h"
#include "gateway/gwd/config/config.h"
#include "localkx/diag/internal.h"
#include "localkx/state/state.h"
#include "xsys/xwin/folders.h"

namespace kx::localkx::diag {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Reads in order from a string held by reference, owned by the Data that makes the reader; each
// Read copies what fits from the current offset and returns 0 once pos_ reaches the end, which
// callers take as end of input.
class BytesReader final : public ByteReader {
 public:
  explicit BytesReader(const std::string& bytes) : bytes_(bytes) {}
  Result<size_t> Read(std::span<char> out) override {
    // n is the smaller of the room offered and the bytes left: with 10 bytes, pos_ at 8 and a
    // 4-byte span, n is 2, and the next call gives 0.
    size_t n = std::min(out.size(), bytes_.size() - pos_);
    std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::string& bytes_;
  size_t pos_ = 0;
};

// An entry whose contents sit in memory; its stat is built from the stored name, length, time and
// mode rather than read from any file.
class bytesData final : public Data {
 public:
  bytesData(std::string name, std::string bytes, SystemTime at, uint32_t mode)
      : name_(std::move(name)), bytes_(std::move(bytes)), at_(at), mode_(mode) {}
  void Close() override {}
  Result<FileStat> FileInfo(const Context&) override {
    return FileStat{.name = name_, .size = bytes_.size(), .mod_time = at_, .mode = mode_};
  }
  // Each call returns a new reader starting at offset 0 over the same stored bytes, so the entry
  // can be read more than once.
  Result<std::unique_ptr<ByteReader>> Reader(const Context&) override {
    return std::unique_ptr<ByteReader>(std::make_unique<BytesReader>(bytes_));
  }
  std::string ZipFileName() const override { return name_; }

 private:
  std::string name_;
  std::string bytes_;
  SystemTime at_;
  uint32_t mode_;
};

// Reads straight from a descriptor it owns; the path is kept only for error messages.
class FdReader final : public ByteReader {
 public:
  FdReader(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Result<size_t> Read(std::span<char> out) override {
    // A read cut short by a signal (EINTR) is retried, any other failure becomes an error naming
    // the path, and a return of 0 passes through as end of file.
    for (;;) {
      ssize_t n = ::read(fd_.get(), out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return PathError("read", path_, errno);
    }
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

// Seconds and nanoseconds of the modification time are added, so sub-second precision is kept.
SystemTime MTime(const struct stat& st) {
  return SystemTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// The file system's information for the path (links followed); only regular
// files: reading a FIFO would block and a device never ends.
Result<struct stat> StatRegular(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file passes the check below.
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("{}: not a regular file", path);
  return st;
}

// An entry backed by a file on disk and read only when a reader is asked for; the name inside the
// zip and the path on disk are kept apart.
class fileData final : public Data {
 public:
  fileData(std::string zip_name, std::string path) : zip_name_(std::move(zip_name)), path_(std::move(path)) {}
  void Close() override {}
  Result<FileStat> FileInfo(const Context&) override {
    // Size and time are the file's current ones; the mode is masked with 07777, keeping the
    // permission, setuid, setgid and sticky bits and dropping the file type.
    KX_ASSIGN_OR_RETURN(struct stat st, StatRegular(path_));
    // The stat name is the file's base name, while the name inside the zip comes from ZipFileName.
    return FileStat{.name = fs::path(path_).filename().string(),
                    .size = static_cast<uint64_t>(st.st_size),
                    .mod_time = MTime(st),
                    .mode = static_cast<uint32_t>(st.st_mode & 07777)};
  }
  Result<std::unique_ptr<ByteReader>> Reader(const Context&) override {
    // Non-blocking open: a FIFO put in the file's place meanwhile must not hang it.
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return PathError("open", path_, errno);
    // fstat on the open descriptor checks the object that was actually opened, not whatever the
    // path names by now.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return PathError("stat", path_, errno);
    if (!S_ISREG(st.st_mode)) return Errorf("{}: not a regular file", path_);
    // The descriptor keeps O_NONBLOCK; for a regular file that does not change how read behaves.
    return std::unique_ptr<ByteReader>(std::make_unique<FdReader>(std::move(fd), path_));
  }
  std::string ZipFileName() const override { return zip_name_; }

 private:
  std::string zip_name_;
  std::string path_;
};

// A configuration file, held whole (they are small) so that URL passwords in
// it can be masked.
constexpr uint64_t kMaxConfigFile = 16 << 20;

// Reads in FileInfo, not in Reader: the file is read whole, its URL passwords are masked and the
// result is stored, so the reported size matches what Reader yields. FileInfo must therefore run
// before Reader; until then text_ is empty and the entry reads as zero bytes.
class configData final : public Data {
 public:
  configData(std::string zip_name, std::string path) : zip_name_(std::move(zip_name)), path_(std::move(path)) {}
  void Close() override {}
  Result<FileStat> FileInfo(const Context&) override {
    KX_ASSIGN_OR_RETURN(struct stat st, StatRegular(path_));
    // The size from stat is checked first, so an oversized file is refused unread; the limit 16 <<
    // 20 is 16,777,216 bytes.
    if (static_cast<uint64_t>(st.st_size) > kMaxConfigFile) {
      return Errorf("{}: {} bytes is too large for a configuration file", path_, st.st_size);
    }
    // Opened without blocking for the same reason as in fileData::Reader.
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return PathError("open", path_, errno);
    std::string text;
    FdReader r(std::move(fd), path_);
    char buf[8192];
    for (;;) {
      KX_ASSIGN_OR_RETURN(size_t n, r.Read(buf));
      if (n == 0) break;
      text.append(buf, n);
      // The file can grow after the stat, so the limit is checked again after each chunk; a file
      // that was 1 MiB at stat but passes 16 MiB while being read fails here.
      if (text.size() > kMaxConfigFile) return Errorf("{}: grew past {} bytes while read", path_, kMaxConfigFile);
    }
    // Masking can change the length, so the size reported below is that of the masked text, not
    // st_size.
    text_ = MaskURLPasswords(text);
    return FileStat{.name = fs::path(path_).filename().string(),
                    .size = text_.size(),
                    .mod_time = MTime(st),
                    .mode = static_cast<uint32_t>(st.st_mode & 07777)};
  }
  Result<std::unique_ptr<ByteReader>> Reader(const Context&) override {
    return std::unique_ptr<ByteReader>(std::make_unique<BytesReader>(text_));
  }
  std::string ZipFileName() const override { return zip_name_; }

 private:
  std::string zip_name_;
  std::string path_;
  std::string text_;
};

// Base name of a path: "/a/b/x.log" gives "x.log".
std::string Base(const std::string& path) { return fs::path(path).filename().string(); }

// Each part is added with std::filesystem's /=, so JoinPath("/d", {"a", "b.txt"}) gives
// "/d/a/b.txt".
std::string JoinPath(const std::string& dir, std::initializer_list<std::string_view> parts) {
  fs::path p(dir);
  for (auto s : parts) p /= s;
  return p.string();
}

// Paths matching a pattern, sorted; no match is no error.
Result<std::vector<std::string>> Glob(const std::string& pattern) {
  // Zero-initialised, filled by glob and released by globfree below whatever rc is.
  glob_t g{};
  // Unreadable or missing directories hold no matches.
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> out;
  // Matches are taken only when glob succeeds; without flags glob returns GLOB_NOMATCH when
  // nothing matches.
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  // GLOB_NOMATCH gives an empty list; out of memory and any other failure become errors.
  if (rc != 0 && rc != GLOB_NOMATCH) return Errorf("glob {}: {}", Quote(pattern), rc == GLOB_NOSPACE ? "out of memory" : "read error");
  // Sorted again by plain byte order, whatever collation glob used.
  std::sort(out.begin(), out.end());
  return out;
}

// Collects every file in a directory whose name contains a dot (glob skips names starting with a
// dot); the list is fixed in Open, and Data turns it into entries named "<name>/<base name>".
// Without a successful Open, Data yields nothing.
class fileProvider final : public Provider {
 public:
  fileProvider(std::string name, std::string dir) : name_(std::move(name)), dir_(std::move(dir)) {}
  std::string Name() const override { return "file:" + name_; }
  Result<void> Open(const Context&) override {
    KX_ASSIGN_OR_RETURN(found_, Glob(JoinPath(dir_, {"*.*"})));
    return Ok();
  }
  Result<DataList> Data(const Context&) override {
    DataList out;
    for (const auto& f : found_) out.push_back(FileData(name_ + "/" + Base(f), f));
    return out;
  }

 private:
  std::string name_, dir_;
  std::vector<std::string> found_;
};

// Like fileProvider, but with a full pattern from the caller; with config set, the entries are
// configData, so URL passwords in them are masked.
class globProvider final : public Provider {
 public:
  globProvider(std::string name, std::string pattern, bool config = false)
      : name_(std::move(name)), pattern_(std::move(pattern)), config_(config) {}
  std::string Name() const override { return "glob:" + name_; }
  Result<void> Open(const Context&) override {
    KX_ASSIGN_OR_RETURN(found_, Glob(pattern_));
    return Ok();
  }
  Result<DataList> Data(const Context&) override {
    DataList out;
    for (const auto& f : found_) {
      // name_ "windows/logs/kxtd" with a match ".../kxtd/a.txt" gives "windows/logs/kxtd/a.txt".
      std::string zip_name = name_ + "/" + Base(f);
      if (config_) {
        out.push_back(std::make_unique<configData>(zip_name, f));
      } else {
        out.push_back(FileData(zip_name, f));
      }
    }
    return out;
  }

 private:
  std::string name_, pattern_;
  bool config_;
  std::vector<std::string> found_;
};

// Loads the client state in Open and gives it as a single JSON entry in Data, with secrets cleared
// first.
class stateProvider final : public Provider {
 public:
  explicit stateProvider(std::function<Result<state::State>()> load) : load_(std::move(load)) {}
  std::string Name() const override { return "state"; }
  Result<void> Open(const Context&) override {
    // A loader given by the caller takes precedence; otherwise State::LoadState is called.
    KX_ASSIGN_OR_RETURN(state::State st, load_ ? load_() : state::State::LoadState(""));
    state_ = std::make_unique<state::State>(std::move(st));
    return Ok();
  }
  Result<DataList> Data(const Context&) override {
    DataList out;
    if (!state_) return out;
    // Tokens and offline keys stay out of a file that leaves the machine.
    for (const auto& team : state_->Teams) {
      // Empty team slots are skipped.
      if (!team) continue;
      // Clearing changes the held state itself, so after Data the provider's copy no longer has
      // these values.
      team->RawToken.clear();
      team->RawClientToken.clear();
      for (auto& c : team->DMCredentials) c.RawPrivateKey.clear();
    }
    std::string text = state_->Encode();
    // The encoded state is parsed again with key order kept and printed with two-space
    // indentation; if it does not parse, the encoded text goes in as it is.
    auto j = ParseOrderedJSONOrDiscarded(text);
    out.push_back(BytesData("client/state.json", j.is_discarded() ? text : DumpJSON(j, 2)));
    return out;
  }

 private:
  std::function<Result<state::State>()> load_;
  std::unique_ptr<state::State> state_;
};

// Gathers device information once, in Open, for the given program mode; Data gives it as
// "device/info.json", or nothing when Open stored no record.
class deviceProvider final : public Provider {
 public:
  deviceProvider(device::GatherMode mode, device::Options opts) : mode_(mode), opts_(std::move(opts)) {}
  std::string Name() const override { return "device-info"; }
  Result<void> Open(const Context& ctx) override {
    std::unique_ptr<device::Device> dev = device::Current(opts_);
    // A failed gather fails Open; an empty JSON encoding is treated as a failure too.
    KX_TRY(dev->Gather(ctx, mode_));
    std::string text = dev->JSON();
    if (text.empty()) return Error("device record: cannot encode as JSON");
    auto j = ParseOrderedJSONOrDiscarded(text);
    record_ = j.is_discarded() ? text : DumpJSON(j, 2);
    return Ok();
  }
  Result<DataList> Data(const Context&) override {
    DataList out;
    if (!record_.empty()) out.push_back(BytesData("device/info.json", record_));
    return out;
  }

 private:
  device::GatherMode mode_;
  device::Options opts_;
  std::string record_;
};

// Case-insensitive suffix test: "SetupToken", "db_password" and "ClientSecret" match, "tokens"
// does not.
bool IsSecretKey(std::string_view key) {
  std::string k(key);
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view end : {"token", "password", "secret", "privatekey"}) {
    if (k.ends_with(end)) return true;
  }
  return false;
}

// Walks the tree with an explicit stack instead of recursion. A secret-named key with a scalar
// value becomes "omitted"; a secret-named object or array is walked into instead, so the keys
// inside it are checked one by one.
void OmitSecrets(json& root) {
  std::vector<json*> todo{&root};
  while (!todo.empty()) {
    json& v = *todo.back();
    todo.pop_back();
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (IsSecretKey(it.key()) && !it->is_object() && !it->is_array()) {
          *it = "omitted";
        } else {
          todo.push_back(&*it);
        }
      }
    } else if (v.is_array()) {
      for (auto& e : v) todo.push_back(&e);
    }
  }
}

// Writes the gateway configuration as its reader resolves it, with secrets replaced; the gateway
// set uses two instances, one with defaults included and one without.
class gatewayViperProvider final : public Provider {
 public:
  explicit gatewayViperProvider(bool include_defaults) : include_defaults_(include_defaults) {}
  std::string Name() const override {
    // Before a successful Open the name ends in an empty path.
    return "gateway-config-viper:" + (reader_ ? reader_->ConfigFileUsed() : std::string());
  }
  Result<void> Open(const Context&) override {
    auto r = gateway::gwd::config::CreateViper(nullptr, "", /*fallback_to_defaults=*/false, include_defaults_);
    // A failed read fails Open with added context; reader_ then stays empty and Data gives
    // nothing.
    if (!r) return r.error().Wrap("could not read gateway config file");
    reader_ = std::move(*r);
    return Ok();
  }
  Result<DataList> Data(const Context&) override {
    DataList out;
    if (!reader_) return out;
    // The setup token is replaced in the reader before the settings are taken; other secrets are
    // caught by OmitSecrets through their key names.
    reader_->Set("SetupToken", "omitted");
    json settings = reader_->AllSettings();
    OmitSecrets(settings);
    const std::string used = reader_->ConfigFileUsed();
    // The output format follows the extension of the file used, without its dot:
    // "/etc/gw/config.json" gives "json" when that is supported, and anything else, no extension
    // included, falls back to "yaml".
    std::string ext = fs::path(used).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    bool known = false;
    for (const auto& e : gateway::gwd::config::SupportedExts()) known |= e == ext;
    KX_ASSIGN_OR_RETURN(std::string text, kxtd::config::EncodeConfigText(known ? ext : "yaml", settings));
    // The entry is named after the file's path without its leading "/": "/etc/gw/config.json"
    // becomes "etc/gw/config.json", or "etc/gw/config.json-with-all-defaults" for the instance
    // that includes defaults.
    std::string name = used;
    if (name.starts_with("/")) name.erase(0, 1);
    if (include_defaults_) name += "-with-all-defaults";
    out.push_back(BytesData(name, MaskURLPasswords(text)));
    return out;
  }

 private:
  bool include_defaults_;
  std::unique_ptr<gateway::gwd::config::Reader> reader_;
};

// Both directories are read from appdir::Current at each call.
std::string LogsDir() { return appdir::Current.Logs; }
std::string ConfigDir() { return appdir::Current.Config; }

}  // namespace

// In-memory entries take the current time and mode 0644.
std::unique_ptr<Data> BytesData(std::string name, std::string bytes) {
  return std::make_unique<bytesData>(std::move(name), std::move(bytes), SystemClock().Now(), 0644);
}

std::unique_ptr<Data> FileData(std::string zip_name, std::string path) {
  return std::make_unique<fileData>(std::move(zip_name), std::move(path));
}

std::string SystemProfileDir() {
  // A fixed Windows path is used when the known folder cannot be found.
  auto win = xsys::xwin::KnownFolderPath(xsys::xwin::KnownFolder::Windows);
  return JoinPath(win ? *win : "C:/Windows", {"System32", "config", "systemprofile"});
}

// Built on SystemProfileDir, so it follows the same fallback.
std::string SystemLogsDir() { return JoinPath(SystemProfileDir(), {"AppData", "Local", "Kestrix", "Logs"}); }

namespace internal {

std::unique_ptr<Provider> GlobProvider(std::string name, std::string pattern) {
  return std::make_unique<globProvider>(std::move(name), std::move(pattern));
}

// Named by its directory, without a leading "/".
std::unique_ptr<Provider> ConfigGlob(const std::string& pattern) {
  // The pattern "/c/app/kxtd.*" gives the provider name "c/app", so its entries are named like
  // "c/app/kxtd.yaml".
  std::string dir = fs::path(pattern).parent_path().string();
  if (dir.starts_with("/")) dir.erase(0, 1);
  return std::make_unique<globProvider>(dir, pattern, /*config=*/true);
}

std::unique_ptr<Provider> StateProvider(std::function<Result<state::State>()> load) {
  return std::make_unique<stateProvider>(std::move(load));
}

std::unique_ptr<Provider> GatewayViperProvider(bool include_defaults) {
  return std::make_unique<gatewayViperProvider>(include_defaults);
}

// The client set: three log directories, the state, device information and the client
// configuration file, in this order.
std::vector<std::unique_ptr<Provider>> ClientProviders(const Options& opts) {
  std::vector<std::unique_ptr<Provider>> p;
  p.push_back(std::make_unique<fileProvider>("logs/kxt", JoinPath(LogsDir(), {"kxt"})));
  p.push_back(std::make_unique<fileProvider>("logs/helper", JoinPath(LogsDir(), {"helper"})));
  p.push_back(std::make_unique<fileProvider>("logs/helper-binder", JoinPath(LogsDir(), {"helper-binder"})));
  p.push_back(StateProvider(opts.load_state));
  p.push_back(std::make_unique<deviceProvider>(device::GatherMode::kClient, opts.device));
  p.push_back(ConfigGlob(JoinPath(ConfigDir(), {"kxt.conf"})));
  return p;
}

std::vector<std::unique_ptr<Provider>> ServerProviders(const Options& opts) {
  std::vector<std::unique_ptr<Provider>> p;
  // Computed once and used for both system log providers.
  const std::string sys = SystemLogsDir();
  // Logs are taken both from the system profile and from the current user's directory, under
  // "windows-system/" and "windows/" prefixes, so files with the same name in the two places don't
  // collide.
  p.push_back(std::make_unique<globProvider>("windows-system/logs/kxtd", JoinPath(sys, {"kxtd", "*.txt"})));
  p.push_back(std::make_unique<globProvider>("windows-system/logs/broker", JoinPath(sys, {"broker", "*.txt"})));
  p.push_back(std::make_unique<globProvider>("windows/logs/kxtd", JoinPath(LogsDir(), {"kxtd", "*.txt"})));
  p.push_back(std::make_unique<globProvider>("windows/logs/broker", JoinPath(LogsDir(), {"broker", "*.txt"})));
  p.push_back(std::make_unique<deviceProvider>(device::GatherMode::kServer, opts.device));
  // Every file named kxtd with any extension in the configuration directory.
  p.push_back(ConfigGlob(JoinPath(ConfigDir(), {"kxtd.*"})));
  return p;
}

std::vector<std::unique_ptr<Provider>> GatewayProviders(const Options& opts) {
  std::vector<std::unique_ptr<Provider>> p;
  p.push_back(std::make_unique<globProvider>("windows-system/logs/kxt-gatewayd",
                                             JoinPath(SystemLogsDir(), {"kxt-gatewayd", "*.txt"})));
  p.push_back(
      std::make_unique<globProvider>("windows/logs/kxt-gatewayd", JoinPath(LogsDir(), {"kxt-gatewayd", "*.txt"})));
  p.push_back(std::make_unique<deviceProvider>(device::GatherMode::kGateway, opts.device));
  // Two configuration entries, one as read and one with all defaults; their names differ only by
  // the "-with-all-defaults" suffix.
  p.push_back(GatewayViperProvider(false));
  p.push_back(GatewayViperProvider(true));
  return p;
}

}  // namespace internal
}  // namespace kx::localkx::diag
