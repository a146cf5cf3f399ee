/*
 * Tests the process-wide typed logger through a core that records the level, the message and the
 * field keys. It checks the no-op default, level filtering, fields added by With and the restore
 * function.
 */
#include "lib/log/typed.h"

#include <gtest/gtest.h>

namespace kx::log::typed {
namespace {

// Records what reaches it, with the fields added by With.
class RecordCore : public Core {
 public:
  RecordCore(Level min, std::vector<std::string>* out, std::vector<Field> with = {})
      : min_(min), out_(out), with_(std::move(with)) {}
  bool Enabled(Level l) const override { return l >= min_; }
  std::shared_ptr<Core> With(std::span<const Field> f) const override {
    auto w = with_;
    w.insert(w.end(), f.begin(), f.end());
    return std::make_shared<RecordCore>(min_, out_, w);
  }
  Checked Check(const Entry& e, Checked c) override {
    // The core adds itself only when the level passes; otherwise the checked entry passes through.
    return Enabled(e.level) ? AddCore(std::move(c), e, shared_from_this()) : c;
  }
  Result<void> Write(const Entry& e, std::span<const Field> f) override {
    std::string s = std::string(LevelName(e.level)) + " " + e.message;
    for (auto& x : with_) s += " " + x.key;
    for (auto& x : f) s += " " + x.key;
    out_->push_back(s);
    return Ok();
  }
  Result<void> Sync() override { return Ok(); }

 private:
  Level min_;
  std::vector<std::string>* out_;
  std::vector<Field> with_;
};

TEST(TypedTest, GlobalLoggerWithFieldsAndLevels) {
  std::vector<std::string> out;
  L().Info("dropped by the default no-op logger");
  auto restore = ReplaceGlobals(Logger(std::make_shared<RecordCore>(Level::kInfo, &out)));
  L().Debug("below");
  // Traced: warn passes the minimum of info, giving "warn w", then the With key "task", then "n"
  // and "error" from Err.
  L().With({String("task", "t")}).Warn("w", {Int("n", 1), Err(kx::Error("x"))});
  restore();
  // The no-op default is back, so this is dropped and one line remains.
  L().Error("after restore");
  EXPECT_EQ(out, std::vector<std::string>{"warn w task n error"});
}

}  // namespace
}  // namespace kx::log::typed
