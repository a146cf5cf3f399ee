/*
 * Encodes and decodes the SSH wire forms. Writer appends big-endian integers, length-prefixed
 * strings, mpints and comma-joined name-lists to one growing buffer. Reader walks a borrowed view
 * with a cursor and checks each length against the bytes left before it advances. Every short or
 * ill-formed input comes back as an error wrapping kErrMalformed.
 */
#include "lib/ssh/wire.h"

#include <algorithm>

#include "base/errorf.h"

namespace kx::ssh {

const Error kErrMalformed = Error::Sentinel("ssh: malformed message");

namespace {
// Names the kind of field that ran short, so the message shows which read failed.
Error Short(std::string_view what) { return kErrMalformed.Wrap(fmt::format("{} runs past the end", what)); }
}  // namespace

Writer& Writer::U8(uint8_t v) {
  buf_.push_back(static_cast<char>(v));
  return *this;
}

Writer& Writer::U32(uint32_t v) {
  // Most significant byte first: 0x01020304 is written as 01 02 03 04.
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  buf_.append(b, 4);
  return *this;
}

Writer& Writer::U64(uint64_t v) {
  U32(uint32_t(v >> 32));
  return U32(uint32_t(v));
}

Writer& Writer::String(std::string_view s) {
  U32(static_cast<uint32_t>(s.size()));
  buf_.append(s);
  return *this;
}

// Leading zero bytes are stripped first, so an empty or all-zero magnitude becomes a zero-length
// string. A first byte with its top bit set, such as 80, gets a zero byte in front (length 2,
// bytes 00 80) so that it reads as positive.
Writer& Writer::Mpint(std::string_view m) {
  while (!m.empty() && m[0] == 0) m.remove_prefix(1);
  if (!m.empty() && (static_cast<uint8_t>(m[0]) & 0x80)) {
    U32(static_cast<uint32_t>(m.size() + 1));
    buf_.push_back(0);
    buf_.append(m);
    return *this;
  }
  return String(m);
}

Writer& Writer::NameList(const std::vector<std::string>& names) { return String(JoinNameList(names)); }

Writer& Writer::Raw(std::string_view s) {
  buf_.append(s);
  return *this;
}

Result<uint8_t> Reader::U8() {
  if (Remaining() < 1) return Short("byte");
  return static_cast<uint8_t>(data_[pos_++]);
}

Result<bool> Reader::Bool() {
  KX_ASSIGN_OR_RETURN(uint8_t v, U8());
  return v != 0;
}

Result<uint32_t> Reader::U32() {
  if (Remaining() < 4) return Short("uint32");
  const auto* p = reinterpret_cast<const uint8_t*>(data_.data() + pos_);
  pos_ += 4;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

Result<uint64_t> Reader::U64() {
  KX_ASSIGN_OR_RETURN(uint32_t hi, U32());
  KX_ASSIGN_OR_RETURN(uint32_t lo, U32());
  return uint64_t(hi) << 32 | lo;
}

Result<std::string_view> Reader::String() {
  KX_ASSIGN_OR_RETURN(uint32_t n, U32());
  // Comparing n with Remaining(), rather than adding it to pos_, means a length like 0xffffffff
  // cannot wrap the cursor.
  if (n > Remaining()) return Short("string");
  std::string_view s = data_.substr(pos_, n);
  pos_ += n;
  return s;
}

Result<std::string_view> Reader::Mpint() {
  KX_ASSIGN_OR_RETURN(std::string_view s, String());
  if (s.empty()) return s;
  if (static_cast<uint8_t>(s[0]) & 0x80) return kErrMalformed.Wrap("negative mpint");
  // A leading zero is allowed only when the next byte has its top bit set. A lone 00, or 00 01, is
  // non-minimal and refused. The accepted zero is stripped so callers get the bare magnitude.
  if (s[0] == 0) {
    if (s.size() == 1 || !(static_cast<uint8_t>(s[1]) & 0x80)) return kErrMalformed.Wrap("mpint has a needless leading zero");
    s.remove_prefix(1);
  }
  return s;
}

Result<std::vector<std::string>> Reader::NameList() {
  KX_ASSIGN_OR_RETURN(std::string_view s, String());
  return SplitNameList(s);
}

Result<std::string_view> Reader::Raw(size_t n) {
  if (n > Remaining()) return Short("field");
  std::string_view s = data_.substr(pos_, n);
  pos_ += n;
  return s;
}

Result<void> Reader::End() const {
  if (!Empty()) return kErrMalformed.Wrap(fmt::format("{} unexpected trailing bytes", Remaining()));
  return Ok();
}

std::vector<std::string> SplitNameList(std::string_view s) {
  std::vector<std::string> out;
  // Without this check an empty string would give one empty name.
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    // When no comma is left, npos takes the rest of the string. "a,,b" gives three names, the
    // middle one empty.
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool NameListHas(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string JoinNameList(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out.push_back(',');
    out += names[i];
  }
  return out;
}

}  // namespace kx::ssh
