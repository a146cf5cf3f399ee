// state.json is the user's file: whatever it holds, it decodes or fails
// cleanly, what decodes writes back a text that decodes to the same text, and
// the lookups a command makes on it cope with every team it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/clock.h"
#include "localkx/state/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kx::localkx::state::State;
  auto s = State::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!s) return 0;
  std::string text = s->Encode();
  auto back = State::Decode(text);
  if (!back || back->Encode() != text) std::abort();

  static kx::FakeClock clock;
  s->SetClock(&clock);
  // A few teams are enough for the lookups, which each walk every team.
  for (size_t i = 0; i < s->Teams.size() && i < 8; ++i) {
    const auto& t = s->Teams[i];
    if (!t) continue;
    (void)s->DescribeTeam(*t);
    (void)s->CheckDuplicateAccounts(*t);
    (void)s->Find(t->Name, t->Url);
    (void)t->FindDMCredentialByGroupID(t->DMDefaultGroupID);
    (void)t->FindDMCredentialByGroupName(t->DMDefaultGroupName);
  }
  (void)s->ActiveAccount();
  (void)s->Current();
  s->DeduplicateState();
  (void)s->Encode();
  return 0;
}
