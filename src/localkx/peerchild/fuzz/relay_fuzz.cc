// A child's standard error is whatever it writes: every line must come out as
// exactly one entry (or none, for a disabled level) and never stop the relay.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "localkx/peerchild/peerchild.h"

namespace {

namespace typed = kx::log::typed;

class CountingCore final : public typed::Core {
 public:
  bool Enabled(typed::Level) const override { return true; }
  std::shared_ptr<typed::Core> With(std::span<const typed::Field>) const override {
    return std::const_pointer_cast<typed::Core>(shared_from_this());
  }
  typed::Checked Check(const typed::Entry& e, typed::Checked c) override {
    return typed::AddCore(std::move(c), e, shared_from_this());
  }
  kx::Result<void> Write(const typed::Entry& e, std::span<const typed::Field>) override {
    if (e.message.empty()) std::abort();
    ++n;
    return kx::Ok();
  }
  kx::Result<void> Sync() override { return kx::Ok(); }
  int n = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto core = std::make_shared<CountingCore>();
  kx::localkx::peerchild::LogRelay relay{typed::Logger(core)};
  std::string_view line(reinterpret_cast<const char*>(data), size);
  relay.Line(line);
  // One entry, plus at most one time-parse message.
  if (core->n < 1 || core->n > 2) std::abort();
  return 0;
}
