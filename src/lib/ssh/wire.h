// SSH wire encoding (RFC 4251 section 5): bytes, integers, strings, mpints and
// name-lists. The reader checks every length against what is left before use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kx::ssh {

// Every decoding failure of outside input wraps this sentinel.
extern const Error kErrMalformed;  // "ssh: malformed message"

class Writer {
 public:
  Writer() = default;
  explicit Writer(uint8_t msg_type) { U8(msg_type); }

  Writer& U8(uint8_t v);
  Writer& Bool(bool v) { return U8(v ? 1 : 0); }
  Writer& U32(uint32_t v);
  Writer& U64(uint64_t v);
  Writer& String(std::string_view s);
  // `magnitude` is an unsigned big-endian integer; leading zeros are dropped
  // and a zero byte is added where the top bit would read as a sign.
  Writer& Mpint(std::string_view magnitude);
  Writer& NameList(const std::vector<std::string>& names);
  Writer& Raw(std::string_view s);

  const std::string& data() const { return buf_; }
  std::string Take() { return std::move(buf_); }

 private:
  std::string buf_;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  Result<uint8_t> U8();
  Result<bool> Bool();
  Result<uint32_t> U32();
  Result<uint64_t> U64();
  // A view into the input; valid while the input is.
  Result<std::string_view> String();
  // The magnitude of a non-negative mpint without leading zeros; negative
  // numbers and non-minimal encodings are refused.
  Result<std::string_view> Mpint();
  Result<std::vector<std::string>> NameList();
  Result<std::string_view> Raw(size_t n);

  std::string_view Rest() const { return data_.substr(pos_); }
  size_t Remaining() const { return data_.size() - pos_; }
  bool Empty() const { return pos_ == data_.size(); }
  // Fails when bytes are left over.
  Result<void> End() const;

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Splits a comma-separated list; empty text gives an empty list.
std::vector<std::string> SplitNameList(std::string_view s);
std::string JoinNameList(const std::vector<std::string>& names);
bool NameListHas(const std::vector<std::string>& names, std::string_view name);

// A packet payload's message number; 0 for an empty payload.
inline uint8_t MsgType(std::string_view payload) { return payload.empty() ? 0 : static_cast<uint8_t>(payload[0]); }

}  // namespace kx::ssh
