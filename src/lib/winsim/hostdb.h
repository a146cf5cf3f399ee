// Internal: the host's record database, `host.db` under the root. Accounts,
// groups, memberships and the registry live here one row per record, so a
// change writes that record and not the whole host. It is used only inside
// the root's file lock (store.h's Locked), which is what serializes the
// processes sharing the host; SQLite's own locking then never waits.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kx::winsim::internal {

inline constexpr const char* kHostDb = "host.db";

// getpid() without a system call: kept up to date across fork.
pid_t ThisProcess();

class Db;

// One use of a prepared statement of the connection; reset when it goes.
class Stmt {
 public:
  Stmt(Db* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(std::exchange(o.s_, nullptr)) {}

  // Parameters count from 1.
  Stmt& Bind(int i, std::string_view v);
  Stmt& Bind(int i, int64_t v);
  // True with a row to read, false when done.
  Result<bool> Next();
  // Runs to the end.
  Result<void> Run();
  // Ready to bind and run again.
  void Reset();
  std::string Text(int col) const;
  int64_t Int(int col) const;

 private:
  Db* db_;
  sqlite3_stmt* s_;
};

// A connection to one root's database, kept by the process while the file
// is the same (identity of the open file), with its statements prepared once.
// Not safe for concurrent use: the root's lock admits one transaction at a time.
class Db {
 public:
  // The connection for `root`'s database, created with its tables when
  // missing. `known`: the file's status, when the caller has just read it.
  static Result<std::shared_ptr<Db>> For(const std::filesystem::path& root, const struct stat* known = nullptr);
  // The process's connection to the database file `file` (its status) of
  // `root`, or null when it has none: nothing is opened or created.
  static std::shared_ptr<Db> Open(const std::filesystem::path& root, const struct stat& file);
  // Forgets the process's connection for `root` (before its files go).
  static void Forget(const std::filesystem::path& root);

  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Result<Stmt> Prepare(const char* sql);
  Result<void> Exec(const char* sql);
  // "winsim: host.db: <what>: <SQLite's message>".
  Error Failed(std::string_view what) const;

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> stmts_;
};

}  // namespace kx::winsim::internal
