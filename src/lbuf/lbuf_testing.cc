#include "lbuf/lbuf_testing.h"

#include "lbuf/lbuf.h"
#include "localstore/engine.h"

namespace kx::lbuf {

using localstore::Engine;
using localstore::Tx;
using localstore::U64Key;

shconn::CMShellWinch Winch(uint64_t session) {
  shconn::CMShellWinch w;
  w.Session = session;
  w.Lines = 24;
  w.Columns = 80;
  return w;
}

// Writes `count` window-size records (session = record number) into data file
// 1 of `path` and lists it in the index, in one transaction each.
Result<void> SeedRecords(const std::string& path, int count) {
  KX_ASSIGN_OR_RETURN(auto idx, Engine::Open(path));
  KX_TRY(idx->Update([](Tx& tx) -> Result<void> {
    KX_TRY(tx.CreateBucketIfNotExists(bucketBufferFiles));
    KX_ASSIGN_OR_RETURN(uint64_t n, tx.NextSequence(bucketBufferFiles));
    return tx.Put(bucketBufferFiles, U64Key(n), "");
  }));
  KX_ASSIGN_OR_RETURN(auto db, Engine::Open(path + ".1"));
  return db->Update([count](Tx& tx) -> Result<void> {
    KX_TRY(tx.CreateBucketIfNotExists(bucketEvents));
    for (int i = 0; i < count; ++i) {
      KX_ASSIGN_OR_RETURN(uint64_t id, tx.NextSequence(bucketEvents));
      KX_ASSIGN_OR_RETURN(std::string line, Winch(id).Bytes());
      KX_TRY(tx.Put(bucketEvents, U64Key(id), line));
    }
    return Ok();
  });
}

}  // namespace kx::lbuf
