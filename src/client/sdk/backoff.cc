/*
 * Exponential back-off for retrying rate-limited requests. Each NextBackOff returns a delay drawn
 * within half of the current interval on either side, then multiplies the interval by 1.5 until it
 * reaches the cap. Reset goes back to the initial interval. The context helpers store and fetch a
 * shared back-off under BackOffCtx, and the two presets fix the start and cap for server and human
 * callers.
 */
#include "client/sdk/backoff.h"

#include "base/random.h"

namespace kx::client::sdk {
namespace {

class exponential final : public RetryBackOff {
 public:
  exponential(Duration initial, Duration max) : initial_(initial), max_(max), current_(initial) {}
  Duration NextBackOff() override {
    double c = double(current_.count());
    // For example, a current interval of 5 s gives a delay between 2.5 s and just over 7.5 s,
    // since the span is widened by one nanosecond.
    double low = c - 0.5 * c, high = c + 0.5 * c;
    double r = GlobalRand().Float64();
    Duration delay(int64_t(low + r * (high - low + 1)));
    // The interval jumps straight to max once growing it would pass the cap. With 600 s as max,
    // any interval of at least 400 s becomes 600 s.
    if (double(current_.count()) >= double(max_.count()) / 1.5) {
      current_ = max_;
    } else {
      current_ = Duration(int64_t(double(current_.count()) * 1.5));
    }
    return delay;
  }
  void Reset() override { current_ = initial_; }

 private:
  Duration initial_, max_, current_;
};

}  // namespace

Context WithBackOff(const Context& ctx, std::shared_ptr<RetryBackOff> backoff) {
  return WithValue<BackOffCtx>(ctx, std::move(backoff));
}

RetryBackOff* BackOffFromContext(const Context& ctx) {
  const auto* b = ctx.Value<BackOffCtx>();
  return b ? b->get() : nullptr;
}

std::shared_ptr<RetryBackOff> NewExponentialBackOff(Duration initial, Duration max) {
  return std::make_shared<exponential>(initial, max);
}

// Starts at 5 s and grows 7.5 s, 11.25 s and so on, capped at 600 s.
std::shared_ptr<RetryBackOff> ServerAPIBackOff() {
  return NewExponentialBackOff(std::chrono::seconds(5), std::chrono::seconds(600));
}

// Starts at 0.5 s and is capped at 10 s.
std::shared_ptr<RetryBackOff> HumanAPIBackOff() {
  return NewExponentialBackOff(std::chrono::milliseconds(500), std::chrono::seconds(10));
}

}  // namespace kx::client::sdk
