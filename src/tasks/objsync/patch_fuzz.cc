// Applies patches to a fixed old snapshot: errors are fine, but the output
// must never exceed the header's new size. Inputs starting with '#' are
// taken apart (new size, control bytes, diff, extra) and framed first, so
// the applier's own checks are reached past the stream checksums.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "lib/snappyframe/snappyframe.h"
#include "tasks/objsync/patch.h"

namespace {

using namespace kx::tasks::objsync;

std::string Framed(std::string_view in) {
  // "#" new_size(8) ctrl_len(2) diff_len(2) ctrl diff extra
  auto take = [&](size_t n) {
    std::string_view s = in.substr(0, std::min(n, in.size()));
    in.remove_prefix(s.size());
    return s;
  };
  std::string head(take(12));
  head.resize(12, '\0');
  size_t ctrl_len = uint8_t(head[8]) | uint8_t(head[9]) << 8;
  size_t diff_len = uint8_t(head[10]) | uint8_t(head[11]) << 8;
  std::string ctrl = kx::snappyframe::Encode(take(ctrl_len));
  std::string diff = kx::snappyframe::Encode(take(diff_len));
  std::string extra = kx::snappyframe::Encode(in);
  std::string out(kPatchMagic);
  char b[16];
  EncodeInt(int64_t(ctrl.size()), b);
  EncodeInt(int64_t(diff.size()), b + 8);
  out.append(b, 16);
  out.append(head.data(), 8);
  return out + ctrl + diff + extra;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string old = [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s.push_back(char(i * 7));
    return s;
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string built;
  std::string_view patch = in;
  if (!in.empty() && in[0] == '#') {
    built = Framed(in.substr(1));
    patch = built;
  }
  StringSource src(old);
  StringSink sink;
  auto st = Apply(src, sink, patch);
  if (patch.size() >= kPatchHeaderSize) {
    int64_t new_size = DecodeInt(patch.data() + 24);
    if (int64_t(sink.out.size()) > std::max<int64_t>(new_size, 0)) std::abort();
    if (st && int64_t(sink.out.size()) != new_size) std::abort();
  }
  return 0;
}
