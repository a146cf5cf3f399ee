/*
 * Keeps the simulated host's state under its root directory: JSON documents named "<name>.json",
 * replaced whole, plus a database of users, groups, memberships and registry keys reached through
 * State::Records. Locked takes the root lock (a thread turn, then flock on ".lock"), builds a
 * State, runs the caller's function and writes changed documents back after committing the
 * database transaction; ReadUnlocked and ReadRecords are cheaper read paths. Parsed documents are
 * shared across calls in a process-wide cache keyed by the file's identity, size and times.
 * CheckFault counts every operation, logs host changes and applies faults configured in
 * "faults.json". The remaining functions are case folding, hex, time and registry-path helpers
 * plus the queries on the record tables.
 */
#include "lib/winsim/store.h"

#include <fcntl.h>
#include <sys/file.h>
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
#include "base/fs.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/oserror.h"
#include "base/random.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "lib/winsim/codes.h"

#include <utf8proc.h>

namespace kx::winsim::internal {

namespace fs = std::filesystem;

namespace {

// Bounds both the wait for this process's thread turn and the flock retry loop on the root.
constexpr auto kLockTimeout = std::chrono::seconds(30);

// Goes through ReplaceFile, so readers see either the old file or the new one and never a partly
// written one.
Result<void> WriteFileAtomic(const fs::path& path, const std::string& data) {
  return ReplaceFile(DefaultFileSystem(), path.string(), data, 0600);
}

// Parsed documents by path, valid while the file is the same version: files
// are only ever replaced whole, so identity, size and times name a version.
// Saves parsing a large document on every call of a read-mostly host.
struct CachedDoc {
  // The fields of the file's stat that identify one version; `doc` is the parsed content of that
  // version.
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

// Allocated and never freed, so the cache stays usable during static destruction.
DocCache& Cache() {
  static DocCache* c = new DocCache();
  return *c;
}

CachedDoc VersionOf(const struct stat& st) {
  // Seconds and nanoseconds are combined into one nanosecond count for each timestamp.
  return CachedDoc{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                   st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec, nullptr};
}

// Every field must agree; a replaced file has a new inode or new times even when its size is the
// same.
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

// Overwrites any earlier version stored for the path, so each path keeps at most one entry.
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

// The operations whose calls are appended to the change log by NoteChange.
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
      // For example, the target "a\nb" is logged as "a\x0ab".
      line += fmt::format("\\x{:02x}", c);
    } else {
      line += static_cast<char>(c);
    }
  }
  line += '\n';
  fs::path path = host.root() / kChangeLog;
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  // A root that does not exist yet is created and the open tried once more; if it still fails, the
  // line is dropped.
  if (fd.get() < 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(host.root(), ec);
    fd = UniqueFd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  }
  // A failed or short write is ignored; logging never fails the operation.
  if (fd.get() >= 0) (void)!write(fd.get(), line.data(), line.size());
}

}  // namespace

// Only a read-only State hands out a document this way; a writer gets null.
std::shared_ptr<const json> State::ReadOnly(const std::string& name) {
  if (write_) return nullptr;
  Doc(name);
  auto it = docs_.find(name);
  return it == docs_.end() ? nullptr : it->second;
}

// Each document is loaded at most once per State, and later calls return the same object from
// docs_.
json& State::Doc(const std::string& name) {
  auto it = docs_.find(name);
  if (it != docs_.end()) return *it->second;
  std::string path = (host_.root() / (name + ".json")).string();
  std::shared_ptr<json> doc;
  // The parsed copy of an unchanged file is found without opening it.
  if (struct stat info {}; !write_ && stat(path.c_str(), &info) == 0) {
    // A read-only State shares the cached object itself.
    if (auto cached = Cached(path, VersionOf(info))) return *docs_.emplace(name, std::move(cached)).first->second;
  }
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (int fd = file.get(); fd >= 0) {
    struct stat info {};
    bool have_version = fstat(fd, &info) == 0;
    CachedDoc version = VersionOf(info);
    if (have_version) doc = Cached(path, version);
    // A writer edits a private copy, and the cached object becomes the original that WriteBack
    // compares against.
    if (doc && write_) {
      originals_[name] = doc;
      doc = std::make_shared<json>(*doc);
    }
    if (!doc) {
      std::string text;
      char buf[65536];
      ssize_t n;
      // Reads to end of file, retrying on EINTR; any other read error leaves n negative.
      while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, static_cast<size_t>(n));
      doc = std::make_shared<json>(json::object());
      if (!text.empty()) {
        *doc = ParseJSONOrDiscarded(text);
        // Never write over a file we could not read: the caller gets an error.
        if (doc->is_discarded() || !doc->is_object()) {
          if (!load_error_) load_error_ = Error(name + ".json is not a JSON object");
          // The throwaway object lives in unreadable_, not docs_, so WriteBack never writes it
          // over the file, and load_error_ keeps the first such error only.
          return unreadable_[name] = json::object();
        }
      }
      // Only a complete read (n is 0) is cached, and only by a read-only State, since a writer's
      // object is about to change.
      if (n == 0 && have_version && !write_) Remember(path, version, doc);
      // An incomplete read records no original, so a writer will write that document back in full.
      if (write_ && n == 0) originals_[name] = std::make_shared<const json>(*doc);
    }
  }
  // A missing or unopenable file reads as an empty object.
  if (!doc) doc = std::make_shared<json>(json::object());
  return *docs_.emplace(name, std::move(doc)).first->second;
}

namespace {

Result<void> RunSql(Db* db, const char* sql) {
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare(sql));
  return q.Run();
}

}  // namespace

// A State that never reached WriteBack rolls back its open transaction, so the database is left as
// it was.
State::~State() {
  if (in_tx_) (void)RunSql(db_.get(), "ROLLBACK");
}

// Opens the database lazily and starts one transaction per State on first use; later calls return
// the same connection without a new BEGIN.
Result<Db*> State::Records() {
  if (!db_) {
    KX_ASSIGN_OR_RETURN(db_, Db::For(host_.root(), db_file_ ? &*db_file_ : nullptr));
  }
  if (!in_tx_) {
    // A writer takes the write lock up front: the root's lock is held, so
    // nothing else waits for it.
    KX_TRY(RunSql(db_.get(), write_ ? "BEGIN IMMEDIATE" : "BEGIN"));
    in_tx_ = true;
  }
  return db_.get();
}

// Drops the transaction and the connection, and tells Db to forget the root, so the next Records
// call opens a fresh one.
void State::DropRecords() {
  if (in_tx_) (void)RunSql(db_.get(), "ROLLBACK");
  in_tx_ = false;
  db_.reset();
  db_file_.reset();
  Db::Forget(host_.root());
}

// The database is committed before any document is written; if the commit fails, it is rolled back
// and no document is written.
Result<void> State::WriteBack() {
  if (in_tx_) {
    in_tx_ = false;
    if (Result<void> c = RunSql(db_.get(), "COMMIT"); !c) {
      (void)RunSql(db_.get(), "ROLLBACK");
      return c;
    }
  }
  for (auto& [name, doc] : docs_) {
    // Documents equal to what was read are skipped; a document with no original, such as one whose
    // file did not exist, is always written.
    if (auto o = originals_.find(name); o != originals_.end() && *o->second == *doc) continue;
    fs::path path = host_.root() / (name + ".json");
    KX_TRY(WriteFileAtomic(path, doc->dump(1)));
    // The next reader takes what was just written without parsing it again.
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) Remember(path.string(), VersionOf(info), doc);
  }
  return Ok();
}

// Reads a document without the root lock; returns null when the file is missing, unreadable, or
// not a JSON object.
std::shared_ptr<const json> ReadUnlocked(const Host& host, const std::string& name) {
  std::string path = host.root().native() + "/" + name + ".json";
  struct stat info {};
  // Asked on every call: an unchanged file is known by its status alone.
  if (stat(path.c_str(), &info) != 0) return nullptr;
  if (auto doc = Cached(path, VersionOf(info))) return doc;
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The second status comes from the open file itself, since the file may have been replaced
  // between stat and open.
  if (file.get() < 0 || fstat(file.get(), &info) != 0) return nullptr;
  CachedDoc version = VersionOf(info);
  if (auto doc = Cached(path, version)) return doc;
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = read(file.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  // A read that failed partway returns null rather than a truncated parse.
  if (n != 0) return nullptr;
  auto doc = std::make_shared<json>(ParseJSONOrDiscarded(text));
  if (doc->is_discarded() || !doc->is_object()) return nullptr;
  Remember(path, version, doc);
  return doc;
}

namespace {

// A turn taken with a deadline. Not std::timed_mutex: the thread checker of
// g++ 12 does not see its timed lock, so it takes every unlock for one of a
// mutex nobody holds and orders nothing through it.
class TimedTurn {
 public:
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
    MutexLock l(mu_);
    // Waits until no holder remains or the deadline passes; false means the turn was not taken.
    if (!cv_.WaitUntil(mu_, deadline, [&] {
          mu_.AssertHeld();
          return !held_;
        }))
      return false;
    held_ = true;
    return true;
  }
  void unlock() {
    MutexLock l(mu_);
    held_ = false;
    // Wakes one waiter, because only one can take the turn.
    cv_.Signal();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool held_ KX_GUARDED_BY(mu_) = false;
};

// The root's lock file, kept open by the process so that a call costs one
// flock. flock excludes other processes; the threads of this process share
// the open file, so they take turns on `mu` first.
struct RootLock {
  TimedTurn mu;
  // Set when the RootLock is created and never changed afterwards.
  bool keep = false;             // the file stays open between calls
  std::optional<FileLock> file;  // guarded by mu
  pid_t pid = 0;                 // guarded by mu
};

// Roots whose lock file stays open; a test process goes through many roots.
constexpr size_t kKeptLockFiles = 8;

// The map stores unique_ptr, so each RootLock keeps its address while others are inserted and the
// returned reference stays valid after the map's mutex is released.
RootLock& LockOf(const fs::path& root) {
  static std::mutex mu;
  static auto* locks = new std::map<std::string, std::unique_ptr<RootLock>>();  // guarded by mu
  std::lock_guard lock(mu);
  auto& l = (*locks)[root.string()];
  if (!l) {
    l = std::make_unique<RootLock>();
    // Only the first eight roots seen by the process keep their file open; the ninth and later
    // close it on each release.
    l->keep = locks->size() <= kKeptLockFiles;
  }
  return *l;
}

// The root's lock, held until the value goes.
class HeldRoot {
 public:
  static Result<HeldRoot> Take(const fs::path& root) {
    auto deadline = std::chrono::steady_clock::now() + kLockTimeout;
    RootLock& l = LockOf(root);
    if (!l.mu.try_lock_until(deadline)) return kErrLockTimeout;
    // Created right after the turn is taken, so every early return below releases the turn through
    // the destructor.
    HeldRoot held(&l);
    // A file left from before a fork, or one removed with its root, is not
    // the one the other processes lock.
    if (l.file && l.pid != ThisProcess()) {
      // The parent's open file: closing it here could end the parent's lock.
      new FileLock(std::move(*l.file));
      l.file.reset();
    }
    if (l.file) {
      struct stat info {};
      // A link count of zero means the lock file was deleted, for instance along with its root, so
      // it is reopened by path.
      if (fstat(l.file->fd(), &info) != 0 || info.st_nlink == 0) l.file.reset();
    }
    if (!l.file) {
      KX_ASSIGN_OR_RETURN(FileLock f, FileLock::Open((root / ".lock").string()));
      l.file.emplace(std::move(f));
      l.pid = ThisProcess();
    }
    // Retries with a doubling wait capped at 20 ms: 1, 2, 4, 8, 16, 20, 20 ms and so on, until the
    // deadline.
    Duration step = std::chrono::milliseconds(1);
    for (;;) {
      KX_ASSIGN_OR_RETURN(bool locked, l.file->TryLock());
      if (locked) {
        held.locked_ = true;
        return held;
      }
      if (std::chrono::steady_clock::now() >= deadline) return kErrLockTimeout;
      Context::Background().WaitFor(step);
      step = std::min<Duration>(step * 2, std::chrono::milliseconds(20));
    }
  }

  // The moved-from value keeps a null pointer, so its destructor releases nothing.
  HeldRoot(HeldRoot&& o) noexcept : l_(std::exchange(o.l_, nullptr)), locked_(o.locked_) {}
  HeldRoot(const HeldRoot&) = delete;
  HeldRoot& operator=(const HeldRoot&) = delete;
  HeldRoot& operator=(HeldRoot&&) = delete;
  // A kept file only drops its flock and stays open; any other file is closed, which also releases
  // the flock. The thread turn is released in either case.
  ~HeldRoot() {
    if (!l_) return;
    if (locked_) {
      if (l_->keep) {
        (void)flock(l_->file->fd(), LOCK_UN);
      } else {
        l_->file.reset();
      }
    }
    l_->mu.unlock();
  }

 private:
  explicit HeldRoot(RootLock* l) : l_(l) {}
  RootLock* l_;
  bool locked_ = false;
};

// A failed lock on a root that does not exist yet leads to creating the root (owner-only
// permissions) and one more try; on an existing root the first failure is returned as it is.
Result<HeldRoot> TakeRoot(const Host& host) {
  Result<HeldRoot> held = HeldRoot::Take(host.root());
  std::error_code ec;
  if (held || fs::exists(host.root(), ec)) return held;
  if (fs::create_directories(host.root(), ec)) fs::permissions(host.root(), fs::perms::owner_all, ec);
  if (ec) return Errorf("winsim: create root {}: {}", host.root().string(), ec.message());
  return HeldRoot::Take(host.root());
}

}  // namespace

// Runs `fn` with exclusive access to the root's documents and database, whether or not `write` is
// set.
Result<void> Locked(const Host& host, bool write, const std::function<Result<void>(State&)>& fn) {
  KX_ASSIGN_OR_RETURN(HeldRoot held, TakeRoot(host));
  // A root without its database is a fresh one (or one from before it). The
  // database is opened only by calls that use it.
  struct stat db_file {};
  // The database file's status is taken under the lock and handed to State, so the state opens the
  // database of this exact version.
  bool fresh = stat((host.root().native() + "/" + kHostDb).c_str(), &db_file) != 0;
  // A fresh root is always written back, so the seeded state persists even from a read call.
  State st(host, write || fresh, fresh ? std::nullopt : std::optional<struct stat>(db_file));
  // The documents' own accessors throw on state edited by hand into the
  // wrong shapes; that must not take the caller down.
  try {
    if (fresh) KX_TRY(Seed(st, "en"));
    Result<void> s = fn(st);
    // A document that failed to parse fails the call even when `fn` succeeded, and nothing is
    // written back.
    if (st.LoadError()) return Errorf("winsim: state of {}: {}", host.root().string(), st.LoadError()->Message());
    if (!s) return s;
    if (write || fresh) return st.WriteBack();
    return Ok();
  } catch (const std::exception& e) {
    return Errorf("winsim: state of {}: {}", host.root().string(), e.what());
  }
}

// Reads records through a connection shared within the process, without the root's file lock; with
// no database file or no shared connection it falls back to a read-only Locked call.
Result<void> ReadRecords(const Host& host, const std::function<Result<void>(State&)>& fn) {
  struct stat db_file {};
  if (stat((host.root().native() + "/" + kHostDb).c_str(), &db_file) != 0) return Locked(host, false, fn);
  std::shared_ptr<Db> db = Db::Open(host.root(), db_file);
  if (!db) return Locked(host, false, fn);
  // The process's threads share the connection: they take turns.
  RootLock& l = LockOf(host.root());
  if (!l.mu.try_lock_until(std::chrono::steady_clock::now() + kLockTimeout)) return kErrLockTimeout;
  // Adopts the turn just taken, so every return path releases it.
  std::unique_lock turn(l.mu, std::adopt_lock);
  State st(host, false, db_file);
  st.UseRecords(std::move(db));
  try {
    Result<void> s = fn(st);
    if (st.LoadError()) return Errorf("winsim: state of {}: {}", host.root().string(), st.LoadError()->Message());
    return s;
  } catch (const std::exception& e) {
    return Errorf("winsim: state of {}: {}", host.root().string(), e.what());
  }
}

// Every call is counted and, for host-changing operations, logged, before any fault is looked up.
Result<void> CheckFault(const Host& host, std::string_view op, std::string_view target) {
  {
    std::lock_guard lock(Counts().mu);
    ++Counts().calls[std::string(op)];
  }
  if (ChangesHost(op)) NoteChange(host, op, target);
  {
    // The file is replaced whole, never written in place, so a read without
    // the lock sees a complete version; most hosts have no faults at all.
    std::string path = host.root().native() + "/faults.json";
    // Without a faults file nothing else is done, and the root lock is never taken.
    if (struct stat info {}; stat(path.c_str(), &info) != 0) return Ok();
    if (std::shared_ptr<const json> doc = ReadUnlocked(host, "faults")) {
      auto list = doc->find("faults");
      if (list == doc->end() || list->empty()) return Ok();
    } else {
      // When the unlocked read gave nothing, the raw text is parsed here; an object without faults
      // returns early, while unparseable text goes on to the locked path, which reports the load
      // error.
      std::ifstream in(path);
      if (!in) return Ok();
      std::stringstream ss;
      ss << in.rdbuf();
      json raw = ParseJSONOrDiscarded(ss.str());
      if (!raw.is_discarded() && (!raw.is_object() || !raw.contains("faults") || raw["faults"].empty())) return Ok();
    }
  }
  // The op must match exactly; an empty target matches every target, and any other target compares
  // case-insensitively.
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
      // A missing count reads as -1, meaning the fault never runs out.
      counted = f.value("count", int64_t{-1}) > 0;
      break;
    }
    return Ok();
  }));
  if (counted) {
    // The match is found again under the write lock, since the faults may have changed between the
    // two passes.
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
          // A count of 2 becomes 1; a fault whose count was 1 is removed after this call, so it
          // fires exactly count times.
          f["count"] = count - 1;
          if (count == 1) list.erase(it);
        }
        break;
      }
      return Ok();
    }));
  }
  // The delay is applied after the locks are released, and before the error is returned.
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  if (code != 0) return SysError(code);
  return Ok();
}

// Only ASCII letters change; other bytes stay as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Uppercases ASCII bytes directly and decodes any other UTF-8 sequence to uppercase it with
// utf8proc, so "straße" and "STRASSE" still differ but "é" folds to "É".
std::string Fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, width = 0; i < s.size(); i += width) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(std::toupper(c)));
      width = 1;
      continue;
    }
    char32_t r = DecodeRune(s, i, &width);
    if (width <= 1) {
      // Not UTF-8: the byte stands for itself.
      out.push_back(s[i]);
      width = 1;
      continue;
    }
    AppendRune(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r))));
  }
  return out;
}

// All-ASCII input takes the byte-by-byte path with a length check; any non-ASCII byte in either
// side compares the full Fold results instead.
bool EqualFold(std::string_view a, std::string_view b) {
  bool ascii = true;
  for (unsigned char c : a) ascii = ascii && c < 0x80;
  for (unsigned char c : b) ascii = ascii && c < 0x80;
  if (!ascii) return Fold(a) == Fold(b);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Two lowercase digits per byte, high nibble first: the byte 0x1F becomes "1f".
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

// A non-hex digit counts as 0, and an unpaired last digit is dropped: "1f3" gives the single byte
// 0x1F.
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
  // Unix time in 100 ns units plus the 1601-to-1970 offset gives a Windows FILETIME.
  return ns / 100 + 116444736000000000LL;
}

// For example, "Software//Foo/" becomes "software\foo": lowercased, slashes turned into
// backslashes, leading and repeated separators dropped, trailing ones removed.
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

namespace {

// The column order must match KX_USER_COLUMNS; returns an empty optional once the rows run out.
Result<std::optional<UserRec>> OneUser(Stmt& q) {
  KX_ASSIGN_OR_RETURN(bool row, q.Next());
  if (!row) return std::optional<UserRec>();
  UserRec u;
  u.name = q.Text(0);
  u.rid = static_cast<uint32_t>(q.Int(1));
  u.flags = static_cast<uint32_t>(q.Int(2));
  u.priv = static_cast<uint32_t>(q.Int(3));
  u.comment = q.Text(4);
  u.usr_comment = q.Text(5);
  u.home_dir = q.Text(6);
  u.full_name = q.Text(7);
  u.password_set = q.Int(8);
  u.pw_salt = q.Text(9);
  u.pw_hash = q.Text(10);
  return std::optional<UserRec>(std::move(u));
}

#define KX_USER_COLUMNS "name, rid, flags, priv, comment, usr_comment, home_dir, full_name, password_set, pw_salt, pw_hash"

Result<std::optional<GroupRec>> OneGroup(Stmt& q) {
  KX_ASSIGN_OR_RETURN(bool row, q.Next());
  if (!row) return std::optional<GroupRec>();
  return std::optional<GroupRec>(GroupRec{q.Text(0), q.Text(1), q.Text(2)});
}

Result<std::vector<std::string>> Column(Stmt& q) {
  std::vector<std::string> out;
  for (;;) {
    KX_ASSIGN_OR_RETURN(bool row, q.Next());
    if (!row) return out;
    out.push_back(q.Text(0));
  }
}

// changes() counts the rows touched by the last statement on this connection, so false means
// nothing was inserted or deleted.
Result<bool> Changed(Db* db, Stmt& q) {
  KX_TRY(q.Run());
  KX_ASSIGN_OR_RETURN(Stmt n, db->Prepare("SELECT changes()"));
  KX_TRY(n.Next());
  return n.Int(0) > 0;
}

}  // namespace

// Matches on the folded name, so lookups ignore case.
Result<std::optional<UserRec>> UserByName(State& st, std::string_view name) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("SELECT " KX_USER_COLUMNS " FROM users WHERE fold = ?"));
  q.Bind(1, Fold(name));
  return OneUser(q);
}

Result<std::optional<UserRec>> UserByRid(State& st, uint32_t rid) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("SELECT " KX_USER_COLUMNS " FROM users WHERE rid = ?"));
  q.Bind(1, int64_t{rid});
  return OneUser(q);
}

Result<std::vector<UserRec>> AllUsers(State& st) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("SELECT " KX_USER_COLUMNS " FROM users ORDER BY seq"));
  std::vector<UserRec> out;
  for (;;) {
    KX_ASSIGN_OR_RETURN(std::optional<UserRec> u, OneUser(q));
    if (!u) return out;
    out.push_back(std::move(*u));
  }
}

// Inserts or, when the rid already exists, updates every column in place, including the name and
// its folded form.
Result<void> PutUser(State& st, const UserRec& u) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare(
      "INSERT INTO users(fold, " KX_USER_COLUMNS ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(rid) DO UPDATE SET fold = excluded.fold, name = excluded.name, flags = excluded.flags, "
      "priv = excluded.priv, comment = excluded.comment, usr_comment = excluded.usr_comment, "
      "home_dir = excluded.home_dir, full_name = excluded.full_name, password_set = excluded.password_set, "
      "pw_salt = excluded.pw_salt, pw_hash = excluded.pw_hash"));
  q.Bind(1, Fold(u.name)).Bind(2, u.name).Bind(3, int64_t{u.rid}).Bind(4, int64_t{u.flags}).Bind(5, int64_t{u.priv});
  q.Bind(6, u.comment).Bind(7, u.usr_comment).Bind(8, u.home_dir).Bind(9, u.full_name).Bind(10, u.password_set);
  q.Bind(11, u.pw_salt).Bind(12, u.pw_hash);
  return q.Run();
}
#undef KX_USER_COLUMNS

// Deleting an unknown rid is not an error.
Result<void> DeleteUserRec(State& st, uint32_t rid) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("DELETE FROM users WHERE rid = ?"));
  q.Bind(1, int64_t{rid});
  return q.Run();
}

Result<std::string> MachineSid(State& st) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("SELECT value FROM meta WHERE key = 'machine_sid'"));
  KX_ASSIGN_OR_RETURN(bool row, q.Next());
  // An unset machine SID reads as an empty string.
  return row ? q.Text(0) : std::string();
}

Result<void> SetMachineSid(State& st, std::string_view sid) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("INSERT OR REPLACE INTO meta(key, value) VALUES('machine_sid', ?)"));
  q.Bind(1, sid);
  return q.Run();
}

// The first rid handed out is 1000, and each call stores the next one: 1000, then 1001, and so on.
Result<uint32_t> TakeRid(State& st) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("SELECT value FROM meta WHERE key = 'next_rid'"));
  KX_ASSIGN_OR_RETURN(bool row, q.Next());
  int64_t rid = row ? q.Int(0) : 1000;
  KX_ASSIGN_OR_RETURN(Stmt w, db->Prepare("INSERT OR REPLACE INTO meta(key, value) VALUES('next_rid', ?)"));
  w.Bind(1, rid + 1);
  KX_TRY(w.Run());
  return static_cast<uint32_t>(rid);
}

Result<std::optional<GroupRec>> GroupByName(State& st, std::string_view name) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("SELECT name, sid, comment FROM local_groups WHERE fold = ?"));
  q.Bind(1, Fold(name));
  return OneGroup(q);
}

Result<std::optional<GroupRec>> GroupBySid(State& st, std::string_view sid) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("SELECT name, sid, comment FROM local_groups WHERE sid = ?"));
  q.Bind(1, sid);
  return OneGroup(q);
}

Result<std::vector<GroupRec>> AllGroups(State& st) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("SELECT name, sid, comment FROM local_groups ORDER BY seq"));
  std::vector<GroupRec> out;
  for (;;) {
    KX_ASSIGN_OR_RETURN(std::optional<GroupRec> g, OneGroup(q));
    if (!g) return out;
    out.push_back(std::move(*g));
  }
}

Result<void> AddGroupRec(State& st, const GroupRec& g) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("INSERT INTO local_groups(fold, name, sid, comment) VALUES(?, ?, ?, ?)"));
  q.Bind(1, Fold(g.name)).Bind(2, g.name).Bind(3, g.sid).Bind(4, g.comment);
  return q.Run();
}

// The group's memberships are deleted before the group itself.
Result<void> DeleteGroupRec(State& st, std::string_view sid) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt m, db->Prepare("DELETE FROM members WHERE grp = ?"));
  m.Bind(1, sid);
  KX_TRY(m.Run());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("DELETE FROM local_groups WHERE sid = ?"));
  q.Bind(1, sid);
  return q.Run();
}

Result<std::vector<std::string>> MembersOf(State& st, std::string_view group_sid) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("SELECT member FROM members WHERE grp = ? ORDER BY seq"));
  q.Bind(1, group_sid);
  return Column(q);
}

Result<bool> IsMember(State& st, std::string_view group_sid, std::string_view member_sid) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("SELECT 1 FROM members WHERE grp = ? AND member = ?"));
  q.Bind(1, group_sid).Bind(2, member_sid);
  return q.Next();
}

// Adding a pair already present changes nothing and returns false.
Result<bool> AddMemberRec(State& st, std::string_view group_sid, std::string_view member_sid) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("INSERT OR IGNORE INTO members(grp, member) VALUES(?, ?)"));
  q.Bind(1, group_sid).Bind(2, member_sid);
  return Changed(db, q);
}

Result<bool> DeleteMemberRec(State& st, std::string_view group_sid, std::string_view member_sid) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("DELETE FROM members WHERE grp = ? AND member = ?"));
  q.Bind(1, group_sid).Bind(2, member_sid);
  return Changed(db, q);
}

Result<void> DeleteMemberEverywhere(State& st, std::string_view member_sid) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("DELETE FROM members WHERE member = ?"));
  q.Bind(1, member_sid);
  return q.Run();
}

Result<std::vector<std::string>> GroupNamesOf(State& st, std::string_view member_sid) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("SELECT g.name FROM members m JOIN local_groups g ON g.sid = m.grp "
                                          "WHERE m.member = ? ORDER BY g.seq"));
  q.Bind(1, member_sid);
  return Column(q);
}

namespace {

// The data column holds the value's JSON text (a string or a number).
Result<std::optional<RegValueRec>> OneValue(Stmt& q) {
  KX_ASSIGN_OR_RETURN(bool row, q.Next());
  if (!row) return std::optional<RegValueRec>();
  // Data that does not parse becomes an empty string rather than an error.
  RegValueRec v{q.Text(0), static_cast<uint32_t>(q.Int(1)), ParseJSONOrDiscarded(q.Text(2))};
  if (v.data.is_discarded()) v.data = "";
  return std::optional<RegValueRec>(std::move(v));
}

}  // namespace

Result<std::optional<RegKeyRec>> RegFindKey(State& st, std::string_view hive, std::string_view path) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("SELECT path, deny FROM reg_keys WHERE hive = ? AND norm = ?"));
  q.Bind(1, hive).Bind(2, NormKey(path));
  KX_ASSIGN_OR_RETURN(bool row, q.Next());
  if (!row) return std::optional<RegKeyRec>();
  return std::optional<RegKeyRec>(RegKeyRec{q.Text(0), q.Int(1) != 0});
}

// An existing key is returned as stored, keeping its deny flag; a new key is stored with forward
// slashes turned into backslashes.
Result<RegKeyRec> RegCreateKey(State& st, std::string_view hive, std::string_view path) {
  KX_ASSIGN_OR_RETURN(std::optional<RegKeyRec> have, RegFindKey(st, hive, path));
  if (have) return *have;
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  std::string stored(path);
  std::replace(stored.begin(), stored.end(), '/', '\\');
  std::string norm = NormKey(path);
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("INSERT OR IGNORE INTO reg_keys(hive, norm, path, deny) VALUES(?, ?, ?, 0)"));
  // Parents first, so every prefix exists as a key.
  for (size_t pos = norm.find('\\'); pos != std::string::npos; pos = norm.find('\\', pos + 1)) {
    q.Bind(1, hive).Bind(2, norm.substr(0, pos)).Bind(3, stored.substr(0, std::min(stored.size(), pos)));
    KX_TRY(q.Run());
    q.Reset();
  }
  q.Bind(1, hive).Bind(2, norm).Bind(3, stored);
  KX_TRY(q.Run());
  return RegKeyRec{stored, false};
}

// Creates the key and its parents first, so the deny flag can be set on a key that did not exist.
Result<void> RegSetDeny(State& st, std::string_view hive, std::string_view path, bool deny) {
  KX_TRY(RegCreateKey(st, hive, path));
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("UPDATE reg_keys SET deny = ? WHERE hive = ? AND norm = ?"));
  q.Bind(1, int64_t{deny}).Bind(2, hive).Bind(3, NormKey(path));
  return q.Run();
}

Result<void> RegSetValue(State& st, std::string_view hive, std::string_view path, std::string_view name,
                         uint32_t type, json data) {
  KX_TRY(RegCreateKey(st, hive, path));
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare(
      "INSERT OR REPLACE INTO reg_values(hive, norm, lname, name, type, data) VALUES(?, ?, ?, ?, ?, ?)"));
  // The value name is matched case-insensitively through its lowercased form while the given
  // spelling is kept for display.
  q.Bind(1, hive).Bind(2, NormKey(path)).Bind(3, Lower(name)).Bind(4, name).Bind(5, int64_t{type});
  q.Bind(6, data.dump());
  return q.Run();
}

Result<std::optional<RegValueRec>> RegGetValue(State& st, std::string_view hive, std::string_view path,
                                               std::string_view name) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare(
      "SELECT name, type, data FROM reg_values WHERE hive = ? AND norm = ? AND lname = ?"));
  q.Bind(1, hive).Bind(2, NormKey(path)).Bind(3, Lower(name));
  return OneValue(q);
}

Result<bool> RegDeleteValue(State& st, std::string_view hive, std::string_view path, std::string_view name) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare("DELETE FROM reg_values WHERE hive = ? AND norm = ? AND lname = ?"));
  q.Bind(1, hive).Bind(2, NormKey(path)).Bind(3, Lower(name));
  return Changed(db, q);
}

Result<std::vector<RegValueRec>> RegValues(State& st, std::string_view hive, std::string_view path) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare(
      "SELECT name, type, data FROM reg_values WHERE hive = ? AND norm = ? ORDER BY lname"));
  q.Bind(1, hive).Bind(2, NormKey(path));
  std::vector<RegValueRec> out;
  for (;;) {
    KX_ASSIGN_OR_RETURN(std::optional<RegValueRec> v, OneValue(q));
    if (!v) return out;
    out.push_back(std::move(*v));
  }
}

namespace {

// Keys under `norm` sort between "norm\\" and "norm]" (']' follows '\\').
std::string SubtreeEnd(const std::string& norm) { return norm + "]"; }

}  // namespace

// The range selects every key below `path`; only direct children are kept, and each is returned as
// the last part of its stored path.
Result<std::vector<std::string>> RegSubKeys(State& st, std::string_view hive, std::string_view path) {
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  std::string norm = NormKey(path);
  std::string prefix = norm + "\\";
  KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare(
      "SELECT norm, path FROM reg_keys WHERE hive = ? AND norm > ? AND norm < ? ORDER BY norm"));
  q.Bind(1, hive).Bind(2, prefix).Bind(3, SubtreeEnd(norm));
  std::vector<std::string> out;
  for (;;) {
    KX_ASSIGN_OR_RETURN(bool row, q.Next());
    if (!row) return out;
    std::string k = q.Text(0);
    // Skips grandchildren: for "a", "a\b" is kept while "a\b\c" has another separator after the
    // prefix.
    if (k.find('\\', prefix.size()) != std::string::npos) continue;
    std::string stored = q.Text(1);
    out.push_back(stored.substr(stored.rfind('\\') + 1));
  }
}

// Deletes the key, every key below it and all of their values; false when the key does not exist.
Result<bool> RegDeleteTree(State& st, std::string_view hive, std::string_view path) {
  KX_ASSIGN_OR_RETURN(std::optional<RegKeyRec> have, RegFindKey(st, hive, path));
  if (!have) return false;
  KX_ASSIGN_OR_RETURN(Db * db, st.Records());
  std::string norm = NormKey(path);
  std::string prefix = norm + "\\";
  for (const char* sql : {"DELETE FROM reg_values WHERE hive = ? AND (norm = ? OR (norm > ? AND norm < ?))",
                          "DELETE FROM reg_keys WHERE hive = ? AND (norm = ? OR (norm > ? AND norm < ?))"}) {
    KX_ASSIGN_OR_RETURN(Stmt q, db->Prepare(sql));
    q.Bind(1, hive).Bind(2, norm).Bind(3, prefix).Bind(4, SubtreeEnd(norm));
    KX_TRY(q.Run());
  }
  return true;
}

// The rid is written as eight uppercase hex digits: rid 1000 gives "...\Users\000003E8".
std::string SamKey(uint32_t rid) {
  return fmt::format("SAM\\SAM\\Domains\\Account\\Users\\{:08X}", rid);
}

Result<void> WriteSamRecord(State& st, std::string_view name, uint32_t rid, std::string_view password) {
  // The record changes with every password change: a fresh salt each time.
  std::string salt = CryptoRand().Bytes(16);
  // The hash covers the 16-byte salt followed by the password.
  std::string material = salt + std::string(password);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  // The record is the tag, a NUL, the name, a NUL, the salt and the 32-byte SHA-256 digest, stored
  // hex-encoded as value "V" under SamKey(rid).
  std::string v = "KXSAMV1";
  v.push_back('\0');
  v += std::string(name);
  v.push_back('\0');
  v += salt;
  v += std::string(reinterpret_cast<const char*>(digest), sizeof digest);
  return RegSetValue(st, "HKLM", SamKey(rid), "V", 3, Hex(v));
}
}  // namespace kx::winsim::internal

namespace kx::winsim {

// Returns a copy of the per-operation call counts taken by CheckFault, across all hosts in this
// process.
std::map<std::string, int64_t> OperationCounts() {
  std::lock_guard lock(internal::Counts().mu);
  return internal::Counts().calls;
}

void ResetOperationCounts() {
  std::lock_guard lock(internal::Counts().mu);
  internal::Counts().calls.clear();
}

}  // namespace kx::winsim
