#include "lib/winsim/hostdb.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/oserror.h"
#include "base/unique_fd.h"

namespace kx::winsim::internal {

namespace fs = std::filesystem;

namespace {

// Members keep their order of addition (seq); names are found by their
// folded form (Fold), which is unique across users and across groups.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS users(
  seq INTEGER PRIMARY KEY, rid INTEGER NOT NULL UNIQUE, fold TEXT NOT NULL UNIQUE, name TEXT NOT NULL,
  flags INTEGER NOT NULL, priv INTEGER NOT NULL, comment TEXT NOT NULL, usr_comment TEXT NOT NULL,
  home_dir TEXT NOT NULL, full_name TEXT NOT NULL, password_set INTEGER NOT NULL,
  pw_salt TEXT NOT NULL, pw_hash TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS local_groups(
  seq INTEGER PRIMARY KEY, sid TEXT NOT NULL UNIQUE, fold TEXT NOT NULL UNIQUE, name TEXT NOT NULL,
  comment TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS members(
  seq INTEGER PRIMARY KEY, grp TEXT NOT NULL, member TEXT NOT NULL, UNIQUE(grp, member));
CREATE INDEX IF NOT EXISTS members_by_member ON members(member);
CREATE TABLE IF NOT EXISTS reg_keys(
  hive TEXT NOT NULL, norm TEXT NOT NULL, path TEXT NOT NULL, deny INTEGER NOT NULL,
  PRIMARY KEY(hive, norm)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS reg_values(
  hive TEXT NOT NULL, norm TEXT NOT NULL, lname TEXT NOT NULL, name TEXT NOT NULL, type INTEGER NOT NULL,
  data TEXT NOT NULL, PRIMARY KEY(hive, norm, lname)) WITHOUT ROWID;
)sql";

// Roots a process works on at once; tests go through many.
constexpr size_t kKeptConnections = 4;

struct Kept {
  std::string root;
  dev_t dev = 0;
  ino_t ino = 0;
  pid_t pid = 0;
  uint64_t used = 0;
  std::shared_ptr<Db> db;
};

struct Connections {
  std::mutex mu;
  std::vector<Kept> kept;  // guarded by mu
  uint64_t tick = 0;       // guarded by mu
};

Connections& Conns() {
  static Connections* c = new Connections();
  return *c;
}

// A connection made before a fork belongs to the parent: the child must not
// close it, so it is left as it is.
void Drop(Kept& k) {
  if (k.pid != ThisProcess()) new std::shared_ptr<Db>(std::move(k.db));
  k.db.reset();
}

}  // namespace

pid_t ThisProcess() {
  static pid_t pid = [] {
    pthread_atfork(nullptr, nullptr, [] { pid = getpid(); });
    return getpid();
  }();
  return pid;
}

Stmt::~Stmt() {
  if (s_) Reset();
}

void Stmt::Reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

Stmt& Stmt::Bind(int i, std::string_view v) {
  sqlite3_bind_text(s_, i, v.data() ? v.data() : "", static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::Bind(int i, int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}

Result<bool> Stmt::Next() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_->Failed("step");
}

Result<void> Stmt::Run() {
  for (;;) {
    KX_ASSIGN_OR_RETURN(bool row, Next());
    if (!row) return Ok();
  }
}

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(s_, col); }

Db::~Db() {
  for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
  sqlite3_close_v2(db_);
}

Error Db::Failed(std::string_view what) const {
  return Error(fmt::format("winsim: {}: {}: {}", kHostDb, what, sqlite3_errmsg(db_)));
}

Result<Stmt> Db::Prepare(const char* sql) {
  auto it = stmts_.find(std::string_view(sql));
  if (it == stmts_.end()) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      return Failed("prepare");
    }
    it = stmts_.emplace(sql, s).first;
  }
  return Stmt(this, it->second);
}

Result<void> Db::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string m = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return Error(fmt::format("winsim: {}: {}", kHostDb, m));
  }
  return Ok();
}

Result<std::shared_ptr<Db>> Db::For(const fs::path& root, const struct stat* known) {
  fs::path file = root / kHostDb;
  std::string key = root.string();
  struct stat info {};
  bool exists = true;
  if (known) {
    info = *known;
  } else {
    exists = stat(file.c_str(), &info) == 0;
  }
  Connections& c = Conns();
  std::lock_guard lock(c.mu);
  for (auto it = c.kept.begin(); it != c.kept.end(); ++it) {
    if (it->root != key) continue;
    // The file another process (or Reset) replaced is a different inode: an
    // open file's inode is never reused.
    if (exists && it->dev == info.st_dev && it->ino == info.st_ino && it->pid == ThisProcess()) {
      it->used = ++c.tick;
      return it->db;
    }
    Drop(*it);
    c.kept.erase(it);
    break;
  }
  if (!exists) {
    // Created here so that it is private like the other state files.
    UniqueFd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return PathError("winsim: create", file.string(), errno);
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::shared_ptr<Db> db(new Db(raw));
  if (rc != SQLITE_OK) return db->Failed("open");
  // Closing never checkpoints: a connection to a file that was replaced must
  // not remove the new file's log, which has the same name.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(raw, 30000);
  // A commit is one write to the log: kept when the process dies right after
  // the call, never torn by a power loss (the log is synced before it is
  // copied into the database). Pages are read through a mapping: no read
  // call per page, and the memory stays the file's.
  KX_TRY(db->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA mmap_size=268435456"));
  KX_TRY(db->Exec(kSchema));
  if (stat(file.c_str(), &info) != 0) return PathError("winsim: stat", file.string(), errno);
  Kept k{key, info.st_dev, info.st_ino, ThisProcess(), ++c.tick, db};
  if (c.kept.size() >= kKeptConnections) {
    auto oldest = std::min_element(c.kept.begin(), c.kept.end(),
                                   [](const Kept& a, const Kept& b) { return a.used < b.used; });
    Drop(*oldest);
    c.kept.erase(oldest);
  }
  c.kept.push_back(std::move(k));
  return db;
}

std::shared_ptr<Db> Db::Open(const fs::path& root, const struct stat& file) {
  Connections& c = Conns();
  std::lock_guard lock(c.mu);
  for (Kept& k : c.kept) {
    if (k.root != root.native()) continue;
    if (k.dev != file.st_dev || k.ino != file.st_ino || k.pid != ThisProcess()) return nullptr;
    k.used = ++c.tick;
    return k.db;
  }
  return nullptr;
}

void Db::Forget(const fs::path& root) {
  Connections& c = Conns();
  std::lock_guard lock(c.mu);
  std::string key = root.string();
  for (auto it = c.kept.begin(); it != c.kept.end(); ++it) {
    if (it->root != key) continue;
    Drop(*it);
    c.kept.erase(it);
    return;
  }
}

}  // namespace kx::winsim::internal
