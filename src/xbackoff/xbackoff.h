// Named exponential back-off profiles. Every profile returns a fresh object
// (randomization 0.5, multiplier 1.5, never gives up); an object belongs to
// one thread.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/random.h"

namespace kx::xbackoff {

// What the retrying code needs of a back-off.
class BackOff {
 public:
  virtual ~BackOff() = default;
  // The delay before the next attempt, or kStop.
  virtual Duration NextBackOff() = 0;
  virtual void Reset() = 0;
};

// Returned by NextBackOff when a non-zero maximum elapsed time is exceeded.
inline constexpr Duration kStop = Duration(-1);

class ExponentialBackOff final : public BackOff {
 public:
  struct Settings {
    Duration initial_interval;
    Duration max_interval;
    double randomization_factor = 0.5;
    double multiplier = 1.5;
    Duration max_elapsed_time = Duration(0);  // 0: never stop
  };
  // Reset at construction. `clock` and `rand` must outlive the object.
  explicit ExponentialBackOff(Settings s, Clock& clock = SystemClock(),
                              Random& rand = GlobalRand());

  Duration NextBackOff() override;
  void Reset() override;

  Duration CurrentInterval() const { return current_; }
  const Settings& settings() const { return s_; }

 private:
  Settings s_;
  Clock* clock_;
  Random* rand_;
  Duration current_;
  SystemTime start_;
};

// Profiles: initial -> maximum interval.
std::unique_ptr<ExponentialBackOff> PlatformConcurrencyError();  // 5 s -> 60 s
std::unique_ptr<ExponentialBackOff> Service();                   // 10 s -> 900 s
std::unique_ptr<ExponentialBackOff> ServerAPI();                 // 5 s -> 600 s
std::unique_ptr<ExponentialBackOff> EventsAPI();                 // 15 s -> 600 s
std::unique_ptr<ExponentialBackOff> SyncAPI();                   // 60 s -> 60 s
std::unique_ptr<ExponentialBackOff> HumanAPI();                  // 0.5 s -> 10 s
std::unique_ptr<ExponentialBackOff> HumanLocal();                // 0.1 s -> 10 s

// The same profiles over an injected clock and generator (tests).
std::unique_ptr<ExponentialBackOff> Service(Clock& clock, Random& rand);
std::unique_ptr<ExponentialBackOff> Profile(Duration initial, Duration max, Clock& clock,
                                            Random& rand);

// Context key under which a caller hands a back-off to the request pipeline
// for rate-limit retries.
struct BackOffCtx {
  using Type = std::shared_ptr<BackOff>;
};

}  // namespace kx::xbackoff
