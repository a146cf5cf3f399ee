// Scope guards: Cleanup runs a callable when it goes out of scope, on every
// way out, unless Cancel()ed first.
//
//   kx::Cleanup remove_temp([&] { ::unlink(temp.c_str()); });
//   ... on success: remove_temp.Cancel();
#pragma once

#include <utility>

namespace kx {

template <typename F>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(F f) : f_(std::move(f)) {}
  Cleanup(Cleanup&& o) noexcept : f_(std::move(o.f_)), armed_(std::exchange(o.armed_, false)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  Cleanup& operator=(Cleanup&&) = delete;
  ~Cleanup() {
    if (armed_) f_();
  }

  // Drops the callable without running it.
  void Cancel() && { armed_ = false; }
  void Cancel() & { armed_ = false; }
  // Runs it now, once.
  void Invoke() {
    if (std::exchange(armed_, false)) f_();
  }

 private:
  F f_;
  bool armed_ = true;
};

template <typename F>
Cleanup(F) -> Cleanup<F>;

}  // namespace kx
