// Applies arbitrary patches to a fixed old snapshot: errors are fine, but the
// output must never exceed the header's new size.
#include <cstdlib>

#include "tasks/objsync/patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::tasks::objsync;
  static const std::string old = [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s.push_back(char(i * 7));
    return s;
  }();
  std::string_view patch(reinterpret_cast<const char*>(data), size);
  StringSource src(old);
  StringSink sink;
  auto st = Apply(src, sink, patch);
  if (size >= kPatchHeaderSize) {
    int64_t new_size = DecodeInt(patch.data() + 24);
    if (int64_t(sink.out.size()) > std::max<int64_t>(new_size, 0)) std::abort();
    if (st && int64_t(sink.out.size()) != new_size) std::abort();
  }
  return 0;
}
