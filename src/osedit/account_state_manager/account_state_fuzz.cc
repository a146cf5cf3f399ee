// The account state record is read back from the local store at every start:
// whatever the store holds, it loads or fails cleanly, what loads writes a
// record that loads and writes the same text again, and the queries the
// manager answers from it cope with every record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "base/clock.h"
#include "localstore/localstore.h"
#include "osedit/account_state_manager/account_state.h"

namespace {

using namespace kx;

// One bucket's worth of store, in memory.
class MemStore final : public localstore::LocalStore {
 public:
  Result<void> Close() override { return Ok(); }
  Result<std::string> Get(const std::string& bucket, const std::string& key) override {
    auto it = values_.find({bucket, key});
    return it == values_.end() ? std::string() : it->second;
  }
  Result<bool> IsSet(const std::string& bucket, const std::string& key) override {
    return values_.count({bucket, key}) > 0;
  }
  Result<std::vector<std::string>> ListKeys(const std::string& bucket) override {
    std::vector<std::string> keys;
    for (const auto& [k, _] : values_) {
      if (k.first == bucket) keys.push_back(k.second);
    }
    return keys;
  }
  Result<void> Set(const std::string& bucket, const std::string& key, const std::string& value) override {
    values_[{bucket, key}] = value;
    return Ok();
  }
  Result<void> Unset(const std::string& bucket, const std::string& key) override {
    values_.erase({bucket, key});
    return Ok();
  }

 private:
  std::map<std::pair<std::string, std::string>, std::string> values_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace asm_ = osedit::account_state_manager;
  static FakeClock clock;
  log::typed::Logger l;
  MemStore store;
  (void)store.Set(asm_::kBucket, asm_::kKey, std::string(reinterpret_cast<const char*>(data), size));
  utils::tickets::TicketDispenser d(clock);
  auto r = asm_::Deserialize(l, store, d);
  if (!r) return 0;
  (void)d.GetTicket();

  (void)asm_::GetLoginUsernames(*r);
  (void)asm_::LoginUsernamesFromServerSync(*r, true, true);
  (void)asm_::LoginUsernamesFromServerSync(*r, false, false);
  for (const auto& b : r->BrokeredLogins) (void)asm_::IsBrokeredLoginPersistent(*r, b);
  (void)asm_::MapLoginUsernamesToSessionInfo(*r, asm_::GetLoginUsernames(*r).names);

  std::string text = asm_::Serialize(*r, l);
  MemStore again;
  (void)again.Set(asm_::kBucket, asm_::kKey, text);
  utils::tickets::TicketDispenser d2(clock);
  auto back = asm_::Deserialize(l, again, d2);
  if (!back || asm_::Serialize(*back, l) != text) std::abort();
  return 0;
}
