/*
 * Converts an on-demand user's expiry between SystemTime and the stored UserState record. Encoding
 * splits the epoch count into a seconds-and-nanos timestamp, and decoding rebuilds that count with
 * overflow checks.
 */
#include "svc/odstore/user_state.h"

#include "base/errorf.h"
#include "svc/odstore/odstore.pb.h"
#include "svc/proto.h"

namespace kx::svc::odstore {

Result<std::string> EncodeUserState(std::string_view id, SystemTime expires_at) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  int64_t ns = expires_at.time_since_epoch().count();
  int64_t seconds = ns / kNanosPerSecond;
  // Example: -1,500,000,000 gives seconds -1 and nanos -500,000,000 here, which the branch below
  // turns into -2 and 500,000,000.
  int64_t nanos = ns % kNanosPerSecond;
  if (nanos < 0) {  // the timestamp form counts nanos forward from the second below
    seconds -= 1;
    nanos += kNanosPerSecond;
  }
  ::odstore::UserState st;
  st.set_id(std::string(id));
  st.mutable_expiresat()->set_seconds(seconds);
  st.mutable_expiresat()->set_nanos(static_cast<int32_t>(nanos));
  return Encode(st);
}

Result<std::optional<SystemTime>> DecodeUserState(std::string_view value) {
  // An empty value means no record at all, which is distinct from a record whose expiry is the
  // epoch.
  if (value.empty()) return std::optional<SystemTime>();
  ::odstore::UserState st;
  KX_TRY_WRAP(Decode(value, &st), "on-demand user state");
  int64_t ns;
  // Overflow in seconds times 1e9, or in adding the nanos, is refused rather than wrapped.
  if (__builtin_mul_overflow(st.expiresat().seconds(), int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, int64_t{st.expiresat().nanos()}, &ns)) {
    return Errorf("on-demand user state: expiry {}s is out of range", st.expiresat().seconds());
  }
  return std::optional<SystemTime>(SystemTime(std::chrono::nanoseconds(ns)));
}

}  // namespace kx::svc::odstore
