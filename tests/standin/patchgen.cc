#include "patchgen.h"

#include <algorithm>
#include <cstdint>

#include "lib/snappyframe/snappyframe.h"

namespace kx::standin {
namespace {

// Eight bytes, little-endian, as magnitude plus a sign bit in the top byte. For example, 258 gives
// 02 01 00 00 00 00 00 00, and -5 gives 05 00 00 00 00 00 00 80.
void PutInt(std::string& out, int64_t v) {
  uint64_t mag = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  for (int i = 0; i < 8; ++i) out.push_back(char((mag >> (8 * i)) & 0xff));
  if (v < 0) out[out.size() - 1] = char(uint8_t(out.back()) | 0x80);
}

Result<std::string> Frame(std::string_view data) {
  std::string out;
  snappyframe::Writer w([&](std::string_view chunk) {
    out.append(chunk);
    return Ok();
  });
  KX_TRY(w.Write(data));
  KX_TRY(w.Close());
  return out;
}

}  // namespace

// With old "abc" and new "abde", add is 3, extra is 1 and diff is {0, 0, 1}, so the tail is "e".
// When new_doc is shorter, extra is 0 and the rest of old_doc is dropped.
Result<std::string> MakePatch(std::string_view old_doc, std::string_view new_doc) {
  size_t add = std::min(old_doc.size(), new_doc.size());
  std::string control;
  PutInt(control, int64_t(add));
  PutInt(control, int64_t(new_doc.size() - add));
  PutInt(control, 0);
  std::string diff(add, '\0');
  for (size_t i = 0; i < add; ++i) diff[i] = char(uint8_t(new_doc[i]) - uint8_t(old_doc[i]));
  KX_ASSIGN_OR_RETURN(std::string c, Frame(control));
  KX_ASSIGN_OR_RETURN(std::string d, Frame(diff));
  KX_ASSIGN_OR_RETURN(std::string e, Frame(new_doc.substr(add)));
  // The header is the 8-byte magic, then the framed control size, the framed diff size and the
  // full new size.
  std::string patch("SNDIF40", 7);
  patch.push_back('\0');
  PutInt(patch, int64_t(c.size()));
  PutInt(patch, int64_t(d.size()));
  PutInt(patch, int64_t(new_doc.size()));
  return patch + c + d + e;
}

}  // namespace kx::standin
