#include "lib/winsim/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <openssl/sha.h>

#include "base/errorf.h"
#include "base/filelock.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/random.h"
#include "base/unique_fd.h"
#include "lib/winsim/codes.h"

namespace kx::winsim::internal {

namespace fs = std::filesystem;

namespace {

constexpr auto kLockTimeout = std::chrono::seconds(30);

Result<void> WriteFileAtomic(const fs::path& path, const std::string& data) {
  fs::path tmp = path;
  tmp += fmt::format(".tmp{}", getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("winsim: create", tmp.string(), errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      return PathError("winsim: write", tmp.string(), e);
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    unlink(tmp.c_str());
    return Errorf("winsim: sync {}", tmp.string());
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return PathError("winsim: rename", path.string(), e);
  }
  return Ok();
}

// Parsed documents by path, valid while the file is the same version: files
// are only ever replaced whole, so identity, size and times name a version.
// Saves parsing a large document on every call of a read-mostly host.
struct CachedDoc {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  std::shared_ptr<json> doc;
};

struct DocCache {
  std::mutex mu;
  std::map<std::string, CachedDoc> docs;  // guarded by mu
};

DocCache& Cache() {
  static DocCache* c = new DocCache();
  return *c;
}

CachedDoc VersionOf(const struct stat& st) {
  return CachedDoc{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                   st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec, nullptr};
}

bool SameVersion(const CachedDoc& a, const CachedDoc& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

// The cached document of this version of `path`, or null.
std::shared_ptr<json> Cached(const std::string& path, const CachedDoc& version) {
  std::lock_guard lock(Cache().mu);
  auto c = Cache().docs.find(path);
  if (c == Cache().docs.end() || !SameVersion(c->second, version)) return nullptr;
  return c->second.doc;
}

void Remember(const std::string& path, CachedDoc version, std::shared_ptr<json> doc) {
  version.doc = std::move(doc);
  std::lock_guard lock(Cache().mu);
  Cache().docs[path] = std::move(version);
}

struct OpCounts {
  std::mutex mu;
  std::map<std::string, int64_t> calls;  // guarded by mu
};

OpCounts& Counts() {
  static OpCounts* c = new OpCounts();
  return *c;
}

Result<void> EnsureSeeded(const Host& host, State& st) {
  if (fs::exists(host.root() / "host.json")) return Ok();
  Seed(st, "en");
  return Ok();
}

bool ChangesHost(std::string_view op) {
  static constexpr std::string_view kOps[] = {
      "NetUserAdd",       "NetUserDel",       "NetUserSetInfo", "NetLocalGroupAdd", "NetLocalGroupDel",
      "NetLocalGroupAddMembers", "NetLocalGroupDelMembers", "WTSLogoffSession", "TerminateProcess",
      "DeleteProfile",    "CredWriteW",       "CredDeleteW"};
  return std::find(std::begin(kOps), std::end(kOps), op) != std::end(kOps);
}

// One line, appended in one write so that processes sharing the host never
// interleave within a line; control characters of the target are escaped.
void NoteChange(const Host& host, std::string_view op, std::string_view target) {
  std::string line(op);
  line += '\t';
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7F) {
      line += fmt::format("\\x{:02x}", c);
    } else {
      line += static_cast<char>(c);
    }
  }
  line += '\n';
  fs::path path = host.root() / kChangeLog;
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(host.root(), ec);
    fd = UniqueFd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  }
  if (fd.get() >= 0) (void)!write(fd.get(), line.data(), line.size());
}

}  // namespace

std::shared_ptr<const json> State::ReadOnly(const std::string& name) {
  if (write_) return nullptr;
  Doc(name);
  auto it = docs_.find(name);
  return it == docs_.end() ? nullptr : it->second;
}

json& State::Doc(const std::string& name) {
  auto it = docs_.find(name);
  if (it != docs_.end()) return *it->second;
  std::string path = (host_.root() / (name + ".json")).string();
  std::shared_ptr<json> doc;
  // The parsed copy of an unchanged file is found without opening it.
  if (struct stat info {}; !write_ && stat(path.c_str(), &info) == 0) {
    if (auto cached = Cached(path, VersionOf(info))) return *docs_.emplace(name, std::move(cached)).first->second;
  }
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (int fd = file.get(); fd >= 0) {
    struct stat info {};
    bool have_version = fstat(fd, &info) == 0;
    CachedDoc version = VersionOf(info);
    if (have_version) doc = Cached(path, version);
    if (doc && write_) doc = std::make_shared<json>(*doc);
    if (!doc) {
      std::string text;
      char buf[65536];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, static_cast<size_t>(n));
      doc = std::make_shared<json>(json::object());
      if (!text.empty()) {
        *doc = ParseJSONOrDiscarded(text);
        // Never write over a file we could not read: the caller gets an error.
        if (doc->is_discarded() || !doc->is_object()) {
          if (!load_error_) load_error_ = Error(name + ".json is not a JSON object");
          return unreadable_[name] = json::object();
        }
      }
      if (n == 0 && have_version && !write_) Remember(path, version, doc);
    }
  }
  if (!doc) doc = std::make_shared<json>(json::object());
  return *docs_.emplace(name, std::move(doc)).first->second;
}

Result<void> State::WriteBack() {
  for (auto& [name, doc] : docs_) {
    fs::path path = host_.root() / (name + ".json");
    KX_TRY(WriteFileAtomic(path, doc->dump(1)));
    // The next reader takes what was just written without parsing it again.
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) Remember(path.string(), VersionOf(info), doc);
  }
  return Ok();
}

std::shared_ptr<const json> ReadUnlocked(const Host& host, const std::string& name) {
  std::string path = (host.root() / (name + ".json")).string();
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (file.get() < 0 || fstat(file.get(), &info) != 0) return nullptr;
  CachedDoc version = VersionOf(info);
  if (auto doc = Cached(path, version)) return doc;
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = read(file.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  if (n != 0) return nullptr;
  auto doc = std::make_shared<json>(ParseJSONOrDiscarded(text));
  if (doc->is_discarded() || !doc->is_object()) return nullptr;
  Remember(path, version, doc);
  return doc;
}

Result<void> Locked(const Host& host, bool write, const std::function<Result<void>(State&)>& fn) {
  std::error_code ec;
  // A seeded root (the usual case) needs neither creating nor seeding.
  bool seeded = fs::exists(host.root() / "host.json", ec);
  if (!seeded) {
    if (fs::create_directories(host.root(), ec)) fs::permissions(host.root(), fs::perms::owner_all, ec);
    if (ec) return Errorf("winsim: create root {}: {}", host.root().string(), ec.message());
  }
  KX_ASSIGN_OR_RETURN(FileLock lock, FileLock::Acquire(Context::Background(), (host.root() / ".lock").string(),
                                                         kLockTimeout));
  State st(host, write);
  bool fresh = !seeded && !fs::exists(host.root() / "host.json");
  // The documents' own accessors throw on state edited by hand into the
  // wrong shapes; that must not take the caller down.
  try {
    if (fresh) KX_TRY(EnsureSeeded(host, st));
    Result<void> s = fn(st);
    if (st.LoadError()) return Errorf("winsim: state of {}: {}", host.root().string(), st.LoadError()->Message());
    if (!s) return s;
    if (write || fresh) return st.WriteBack();
    return Ok();
  } catch (const std::exception& e) {
    return Errorf("winsim: state of {}: {}", host.root().string(), e.what());
  }
}

Result<void> CheckFault(const Host& host, std::string_view op, std::string_view target) {
  {
    std::lock_guard lock(Counts().mu);
    ++Counts().calls[std::string(op)];
  }
  if (ChangesHost(op)) NoteChange(host, op, target);
  {
    // The file is replaced whole, never written in place, so a read without
    // the lock sees a complete version; most hosts have no faults at all.
    std::ifstream in(host.root() / "faults.json");
    if (!in) return Ok();
    std::stringstream ss;
    ss << in.rdbuf();
    json doc = ParseJSONOrDiscarded(ss.str());
    if (!doc.is_discarded() && (!doc.is_object() || !doc.contains("faults") || doc["faults"].empty())) return Ok();
  }
  auto matches = [&](const json& f) {
    if (f.value("op", "") != op) return false;
    std::string t = f.value("target", "");
    return t.empty() || EqualFold(t, target);
  };
  int64_t delay_ms = 0;
  uint32_t code = 0;
  bool counted = false;
  // Most faults hit every call: finding one then changes nothing.
  KX_TRY(Locked(host, false, [&](State& st) -> Result<void> {
    const json& faults = st.Doc("faults");
    auto list = faults.find("faults");
    if (list == faults.end() || !list->is_array()) return Ok();
    for (const json& f : *list) {
      if (!matches(f)) continue;
      delay_ms = f.value("delay_ms", int64_t{0});
      code = f.value("code", uint32_t{0});
      counted = f.value("count", int64_t{-1}) > 0;
      break;
    }
    return Ok();
  }));
  if (counted) {
    KX_TRY(Locked(host, true, [&](State& st) -> Result<void> {
      json& faults = st.Doc("faults");
      if (!faults.contains("faults")) return Ok();
      json& list = faults["faults"];
      delay_ms = 0;
      code = 0;
      for (auto it = list.begin(); it != list.end(); ++it) {
        json& f = *it;
        if (!matches(f)) continue;
        delay_ms = f.value("delay_ms", int64_t{0});
        code = f.value("code", uint32_t{0});
        int64_t count = f.value("count", int64_t{-1});
        if (count > 0) {
          f["count"] = count - 1;
          if (count == 1) list.erase(it);
        }
        break;
      }
      return Ok();
    }));
  }
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  if (code != 0) return SysError(code);
  return Ok();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string Hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(v(hex[i]) << 4 | v(hex[i + 1])));
  return out;
}

int64_t NowFiletime() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns / 100 + 116444736000000000LL;
}

std::string NormKey(std::string_view path) {
  std::string p = Lower(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  std::string out;
  for (char c : p) {
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

json* RegFindKey(json& reg, std::string_view hive, std::string_view path) {
  std::string h(hive);
  if (!reg.contains(h)) return nullptr;
  json& keys = reg[h];
  auto it = keys.find(NormKey(path));
  return it == keys.end() ? nullptr : &*it;
}

json& RegCreateKey(json& reg, std::string_view hive, std::string_view path) {
  std::string h(hive);
  if (!reg.contains(h)) reg[h] = json::object();
  json& keys = reg[h];
  std::string stored(path);
  std::replace(stored.begin(), stored.end(), '/', '\\');
  std::string norm = NormKey(path);
  // Parents first, so every prefix exists as a key.
  for (size_t pos = norm.find('\\'); pos != std::string::npos; pos = norm.find('\\', pos + 1)) {
    std::string parent = norm.substr(0, pos);
    if (!keys.contains(parent))
      keys[parent] = json{{"path", stored.substr(0, std::min(stored.size(), pos))},
                          {"values", json::object()}};
  }
  if (!keys.contains(norm)) keys[norm] = json{{"path", stored}, {"values", json::object()}};
  return keys[norm];
}

void RegSetValue(json& reg, std::string_view hive, std::string_view path, std::string_view name,
                 uint32_t type, json data) {
  json& key = RegCreateKey(reg, hive, path);
  key["values"][Lower(name)] = json{{"name", name}, {"type", type}, {"data", std::move(data)}};
}

bool RegDeleteTree(json& reg, std::string_view hive, std::string_view path) {
  std::string h(hive);
  if (!reg.contains(h)) return false;
  json& keys = reg[h];
  std::string norm = NormKey(path);
  if (!keys.contains(norm)) return false;
  std::string prefix = norm + "\\";
  for (auto it = keys.begin(); it != keys.end();) {
    if (it.key() == norm || it.key().starts_with(prefix))
      it = keys.erase(it);
    else
      ++it;
  }
  return true;
}

std::string SamKey(uint32_t rid) {
  return fmt::format("SAM\\SAM\\Domains\\Account\\Users\\{:08X}", rid);
}

void WriteSamRecord(json& reg, std::string_view name, uint32_t rid, std::string_view password) {
  // The record changes with every password change: a fresh salt each time.
  std::string salt = CryptoRand().Bytes(16);
  std::string material = salt + std::string(password);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  std::string v = "KXSAMV1";
  v.push_back('\0');
  v += std::string(name);
  v.push_back('\0');
  v += salt;
  v += std::string(reinterpret_cast<const char*>(digest), sizeof digest);
  RegSetValue(reg, "HKLM", SamKey(rid), "V", 3, Hex(v));
}

}  // namespace kx::winsim::internal

namespace kx::winsim {

std::map<std::string, int64_t> OperationCounts() {
  std::lock_guard lock(internal::Counts().mu);
  return internal::Counts().calls;
}

void ResetOperationCounts() {
  std::lock_guard lock(internal::Counts().mu);
  internal::Counts().calls.clear();
}

}  // namespace kx::winsim
