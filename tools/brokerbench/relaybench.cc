// Reads JSON log lines on standard input and relays them as the agent relays
// its broker child's standard error, into an enabled core that drops them;
// prints lines and seconds.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "localkx/peerchild/peerchild.h"
#include "localkx/winservice/lines.h"

namespace typed = kx::log::typed;

namespace {

// Takes every entry and keeps only a count of its fields, so a run times the relay and logger path
// with no output cost. Check attaches this core through AddCore, and Write only adds f.size() to
// fields.
class DropCore final : public typed::Core {
 public:
  bool Enabled(typed::Level) const override { return true; }
  // Returns this same core and ignores the fields, so every derived logger adds to the one fields
  // counter that main prints.
  std::shared_ptr<typed::Core> With(std::span<const typed::Field>) const override {
    return std::const_pointer_cast<typed::Core>(shared_from_this());
  }
  typed::Checked Check(const typed::Entry& e, typed::Checked c) override {
    return typed::AddCore(std::move(c), e, shared_from_this());
  }
  kx::Result<void> Write(const typed::Entry&, std::span<const typed::Field> f) override {
    fields += f.size();
    return kx::Ok();
  }
  kx::Result<void> Sync() override { return kx::Ok(); }
  size_t fields = 0;
};

}  // namespace

int main() {
  auto core = std::make_shared<DropCore>();
  kx::localkx::peerchild::LogRelay relay{typed::Logger(core)};
  kx::localkx::winservice::LineSplitter lines;
  size_t n = 0;
  auto sink = [&](std::string_view l) {
    relay.Line(l);
    ++n;
  };
  std::string buf(kx::localkx::winservice::LineSplitter::kMaxLine, '\0');
  auto start = std::chrono::steady_clock::now();
  while (true) {
    ssize_t got = ::read(0, buf.data(), buf.size());
    // Zero means end of input and a negative value means a read error. Both end the loop, and the
    // totals so far are still printed.
    if (got <= 0) break;
    lines.Feed(std::string_view(buf.data(), static_cast<size_t>(got)), sink);
  }
  lines.Finish(sink);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // n counts sink calls, including any made by Finish. For example, 500000 lines in 2.000 s prints
  // 250000 lines/s.
  std::printf("relay: %zu lines in %.3f s (%.0f lines/s, %zu fields)\n", n, secs, n / secs, core->fields);
  return 0;
}
