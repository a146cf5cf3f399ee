/*
 * Tests that libsqlite3 is mapped only on the first open, and that the wrappers pass values,
 * statements and errors through unchanged. Every test uses an in-memory database. The first test
 * needs to run before any other SQLite call in the binary, or the library is already mapped.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Reads this process's memory map, where a mapped libsqlite3 shows up by file name.
bool SqliteMapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream all;
  all << maps.rdbuf();
  return all.str().find("libsqlite3") != std::string::npos;
}

// The first test of the binary: nothing has called SQLite yet.
TEST(LazySqlite, MapsTheLibraryOnlyOnFirstOpen) {
  EXPECT_FALSE(SqliteMapped());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  EXPECT_TRUE(SqliteMapped());
  EXPECT_EQ(sqlite3_close_v2(db), SQLITE_OK);
}

// A round trip through every forwarded call: 64-bit integers and blobs with
// NUL bytes come back intact, and errors carry SQLite's own code and text.
TEST(LazySqlite, ForwardsStatementsAndErrors) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  // With extended codes on, the failing insert below reports SQLITE_CONSTRAINT_PRIMARYKEY rather
  // than plain SQLITE_CONSTRAINT.
  sqlite3_extended_result_codes(db, 1);
  EXPECT_EQ(sqlite3_busy_timeout(db, 100), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)", nullptr, nullptr, nullptr), SQLITE_OK);

  // The blob holds a NUL byte and a 0xff byte, so its length must be passed and checked explicitly
  // rather than found by scanning for a terminator.
  const std::string blob("a\0b\xff", 4);
  // The key is 2^40 + 7, which needs more than 32 bits, so the value read back shows whether the
  // high bits survive the round trip.
  const sqlite3_int64 key = (sqlite3_int64(1) << 40) + 7;
  sqlite3_stmt* ins = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &ins, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_bind_int64(ins, 1, key), SQLITE_OK);
  EXPECT_EQ(sqlite3_bind_blob(ins, 2, blob.data(), int(blob.size()), SQLITE_TRANSIENT), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(ins), SQLITE_DONE);
  EXPECT_EQ(sqlite3_finalize(ins), SQLITE_OK);

  sqlite3_stmt* sel = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT k, v FROM t", -1, &sel, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(sel), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(sel, 0), key);
  ASSERT_EQ(sqlite3_column_bytes(sel, 1), int(blob.size()));
  EXPECT_EQ(std::memcmp(sqlite3_column_blob(sel, 1), blob.data(), blob.size()), 0);
  EXPECT_EQ(sqlite3_step(sel), SQLITE_DONE);
  EXPECT_EQ(sqlite3_finalize(sel), SQLITE_OK);

  char* err = nullptr;
  // The second row repeats key 1, so the statement fails on the primary key, and SQLite fills err
  // with a message that is released through sqlite3_free.
  EXPECT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES (1, 2), (1, 3)", nullptr, nullptr, &err), SQLITE_CONSTRAINT_PRIMARYKEY);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err).find("UNIQUE constraint failed"), std::string::npos) << err;
  sqlite3_free(err);
  EXPECT_EQ(sqlite3_errcode(db), SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_NE(std::string(sqlite3_errmsg(db)).find("UNIQUE"), std::string::npos);
  EXPECT_EQ(sqlite3_close_v2(db), SQLITE_OK);
}

// Statements kept for reuse: text in and out, reset and rebound, and an
// on/off option of the connection.
TEST(LazySqlite, ForwardsReusedStatementsAndOptions) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  int on = -1;
  // The wrapper reads exactly an int and an int*. SQLite writes the option's new state through the
  // pointer, so on goes from -1 to 1.
  EXPECT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &on), SQLITE_OK);
  EXPECT_EQ(on, 1);
  sqlite3_stmt* echo = nullptr;
  // The statement is prepared once and reused: the loop binds it twice, with a reset and cleared
  // bindings between runs.
  ASSERT_EQ(sqlite3_prepare_v3(db, "SELECT ?1 || '!'", -1, SQLITE_PREPARE_PERSISTENT, &echo, nullptr), SQLITE_OK);
  // The accented string is longer in bytes than in characters; its byte size is passed to
  // bind_text, and the text must come back unchanged.
  for (std::string text : {"été", "x"}) {
    EXPECT_EQ(sqlite3_bind_text(echo, 1, text.data(), int(text.size()), SQLITE_TRANSIENT), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(echo), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(echo, 0))), text + "!");
    EXPECT_EQ(sqlite3_reset(echo), SQLITE_OK);
    EXPECT_EQ(sqlite3_clear_bindings(echo), SQLITE_OK);
  }
  ASSERT_EQ(sqlite3_step(echo), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_text(echo, 0), nullptr);  // unbound: NULL || '!' is NULL
  EXPECT_EQ(sqlite3_finalize(echo), SQLITE_OK);
  EXPECT_EQ(sqlite3_close_v2(db), SQLITE_OK);
}

}  // namespace
