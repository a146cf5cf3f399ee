/*
 * Rate-limits a typed logging core per message text. A suppressor holds the clock, the rate and a
 * map from text to an item, which is a token bucket plus a count of refused entries; a core and
 * every core that With derives from it share one suppressor. Check admits an entry only when that
 * text's bucket gives a token, and otherwise bumps the count. Write swaps the count to zero and,
 * when it was nonzero, adds it and a notice as two fields. The first refusal in the process logs
 * one warning and sets the flag Activated reads.
 */
#include "logsupp/logsupp.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kx::logsupp {

namespace typed = log::typed;

namespace {

std::once_flag supressionActive;
std::atomic<bool> activated{false};

// A token bucket, full when made, refilled continuously.
class Bucket {
 public:
  Bucket(double limit, int burst, SystemTime now)
      : limit_(limit), burst_(burst), tokens_(burst), last_(now) {}

  // Refills by elapsed seconds times limit, capped at burst; a clock that goes back adds nothing
  // and leaves last_ alone. Example: with limit 1/3600, burst 100 and an empty bucket, 3600 s
  // later tokens become 1, so one entry passes and the next fails.
  bool Allow(SystemTime now) {
    std::lock_guard l(mu_);
    if (now > last_) {
      double secs = std::chrono::duration<double>(now - last_).count();
      tokens_ = std::min<double>(burst_, tokens_ + secs * limit_);
      last_ = now;
    }
    if (tokens_ >= 1) {
      tokens_ -= 1;
      return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  const double limit_;
  const int burst_;
  double tokens_;    // guarded by mu_
  SystemTime last_;  // guarded by mu_
};

struct item {
  item(double limit, int burst, SystemTime now) : l(limit, burst, now) {}
  Bucket l;
  std::atomic<uint64_t> limited{0};
};

struct suppressor {
  std::shared_mutex mu;  // creation takes it exclusively, lookups shared
  std::unordered_map<std::string, std::unique_ptr<item>> msg;  // guarded by mu; items never removed
  double limit;
  int burst;
  std::function<SystemTime()> now;

  // A shared lock serves hits. On a miss the exclusive lock is taken and the slot checked again,
  // since another thread may have made the item in between, so each text gets one item. References
  // stay valid because items are never removed and unique_ptr keeps them in place across
  // rehashing.
  item& load(const std::string& message) {
    {
      std::shared_lock l(mu);
      if (auto it = msg.find(message); it != msg.end()) return *it->second;
    }
    std::unique_lock l(mu);
    auto& slot = msg[message];
    if (!slot) slot = std::make_unique<item>(limit, burst, now());
    return *slot;
  }
};

class suppressionCore final : public typed::Core {
 public:
  suppressionCore(std::shared_ptr<typed::Core> core, std::shared_ptr<suppressor> s)
      : core_(std::move(core)), s_(std::move(s)) {}

  bool Enabled(typed::Level l) const override { return core_->Enabled(l); }

  std::shared_ptr<typed::Core> With(std::span<const typed::Field> fields) const override {
    return std::make_shared<suppressionCore>(core_->With(fields), s_);
  }

  typed::Checked Check(const typed::Entry& entry, typed::Checked checked) override {
    // Entries the wrapped core would drop return here, before any lookup, so they take no tokens
    // and create no item.
    if (!core_->Enabled(entry.level)) return checked;
    item& it = s_->load(entry.message);
    if (it.l.Allow(s_->now())) return typed::AddCore(std::move(checked), entry, shared_from_this());
    std::call_once(supressionActive, [] {
      // The process-wide logger is never a suppression core: no re-entry.
      typed::L().Warn("WARNING: Logging suppression activated. Future logs are rate limited");
      activated.store(true);
    });
    it.limited.fetch_add(1);
    return checked;
  }

  Result<void> Write(const typed::Entry& entry, std::span<const typed::Field> fields) override {
    item& it = s_->load(entry.message);
    uint64_t n = it.limited.load();
    // The exchange loop takes the count and zeroes it in one step, so two concurrent writes never
    // both report the same drops.
    while (n != 0 && !it.limited.compare_exchange_weak(n, 0)) {
    }
    if (n == 0) return core_->Write(entry, fields);
    std::vector<typed::Field> all(fields.begin(), fields.end());
    all.push_back(typed::Uint64("suppression_count", n));
    all.push_back(typed::String("suppression_active", "WARNING: Similar messages are being rate limited"));
    return core_->Write(entry, all);
  }

  Result<void> Sync() override { return core_->Sync(); }

 private:
  std::shared_ptr<typed::Core> core_;
  std::shared_ptr<suppressor> s_;
};

}  // namespace

std::shared_ptr<typed::Core> newN(std::shared_ptr<typed::Core> core, double limit, int burst,
                                  std::function<SystemTime()> now) {
  auto s = std::make_shared<suppressor>();
  s->limit = limit;
  s->burst = burst;
  s->now = std::move(now);
  return std::make_shared<suppressionCore>(std::move(core), std::move(s));
}

std::shared_ptr<typed::Core> New(std::shared_ptr<typed::Core> core, double limit, int burst) {
  return newN(std::move(core), limit, burst, [] { return SystemClock().Now(); });
}

bool Activated() { return activated.load(); }

}  // namespace kx::logsupp
