// Definitions of the SQLite functions the tree calls, each forwarding to
// libsqlite3.so.0 opened on first use, so that commands which open no
// database start without it.
//
// If the library cannot be opened, sqlite3_open_v2 fails with SQLITE_CANTOPEN
// and sets no handle; sqlite3_errmsg(nullptr) then names the loader's reason.
#include <stdarg.h>
#include <sqlite3.h>

#include <string>

#include "lib/lazyload/lazyload.h"

namespace {

struct Api : kx::lazyload::Library {
  Api() : Library("libsqlite3.so.0") {
#define KX_SQLITE_FN(name) Bind(name, #name);
#include "lib/lazysqlite/functions.inc"
#undef KX_SQLITE_FN
  }
#define KX_SQLITE_FN(name) decltype(&::name) name = nullptr;
#include "lib/lazysqlite/functions.inc"
#undef KX_SQLITE_FN
};

const Api& Load() {
  static const Api* api = new Api;  // never freed: handles may outlive any owner
  return *api;
}

}  // namespace

extern "C" {

int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs) {
  const Api& a = Load();
  if (!a.ok()) {
    if (db) *db = nullptr;
    return SQLITE_CANTOPEN;
  }
  return a.sqlite3_open_v2(filename, db, flags, vfs);
}

// Every other call takes a handle that only a loaded library hands out.
int sqlite3_close_v2(sqlite3* db) { return db ? Load().sqlite3_close_v2(db) : SQLITE_OK; }

int sqlite3_exec(sqlite3* db, const char* sql, int (*cb)(void*, int, char**, char**), void* arg, char** errmsg) {
  return Load().sqlite3_exec(db, sql, cb, arg, errmsg);
}

const char* sqlite3_errmsg(sqlite3* db) {
  const Api& a = Load();
  return a.ok() ? a.sqlite3_errmsg(db) : a.why().c_str();
}

int sqlite3_errcode(sqlite3* db) {
  const Api& a = Load();
  return a.ok() ? a.sqlite3_errcode(db) : SQLITE_CANTOPEN;
}

int sqlite3_extended_result_codes(sqlite3* db, int onoff) { return Load().sqlite3_extended_result_codes(db, onoff); }

int sqlite3_busy_timeout(sqlite3* db, int ms) { return Load().sqlite3_busy_timeout(db, ms); }

void sqlite3_free(void* p) {
  if (p) Load().sqlite3_free(p);
}

int sqlite3_prepare_v2(sqlite3* db, const char* sql, int n, sqlite3_stmt** stmt, const char** tail) {
  return Load().sqlite3_prepare_v2(db, sql, n, stmt, tail);
}

int sqlite3_step(sqlite3_stmt* stmt) { return Load().sqlite3_step(stmt); }

int sqlite3_finalize(sqlite3_stmt* stmt) { return stmt ? Load().sqlite3_finalize(stmt) : SQLITE_OK; }

int sqlite3_bind_int64(sqlite3_stmt* stmt, int i, sqlite3_int64 v) { return Load().sqlite3_bind_int64(stmt, i, v); }

int sqlite3_bind_blob(sqlite3_stmt* stmt, int i, const void* data, int n, void (*destructor)(void*)) {
  return Load().sqlite3_bind_blob(stmt, i, data, n, destructor);
}

sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* stmt, int col) { return Load().sqlite3_column_int64(stmt, col); }

int sqlite3_column_bytes(sqlite3_stmt* stmt, int col) { return Load().sqlite3_column_bytes(stmt, col); }

const void* sqlite3_column_blob(sqlite3_stmt* stmt, int col) { return Load().sqlite3_column_blob(stmt, col); }

int sqlite3_prepare_v3(sqlite3* db, const char* sql, int n, unsigned int flags, sqlite3_stmt** stmt,
                       const char** tail) {
  return Load().sqlite3_prepare_v3(db, sql, n, flags, stmt, tail);
}

int sqlite3_reset(sqlite3_stmt* stmt) { return Load().sqlite3_reset(stmt); }

int sqlite3_clear_bindings(sqlite3_stmt* stmt) { return Load().sqlite3_clear_bindings(stmt); }

int sqlite3_bind_text(sqlite3_stmt* stmt, int i, const char* text, int n, void (*destructor)(void*)) {
  return Load().sqlite3_bind_text(stmt, i, text, n, destructor);
}

const unsigned char* sqlite3_column_text(sqlite3_stmt* stmt, int col) { return Load().sqlite3_column_text(stmt, col); }

// Only the on/off options, which take an int and an int* for the outcome.
int sqlite3_db_config(sqlite3* db, int op, ...) {
  va_list args;
  va_start(args, op);
  int value = va_arg(args, int);
  int* outcome = va_arg(args, int*);
  va_end(args);
  return Load().sqlite3_db_config(db, op, value, outcome);
}

}  // extern "C"
