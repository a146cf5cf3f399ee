// A stream that reads fuzz input and discards what is written.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/stream.h"

namespace kx::ssh::fuzz {

class MemStream final : public Stream {
 public:
  explicit MemStream(std::string_view in) : in_(in) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (closed_) return kErrClosed;
    size_t n = std::min(out.size(), in_.size());
    std::memcpy(out.data(), in_.data(), n);
    in_.remove_prefix(n);
    return n;
  }
  Result<void> Write(std::span<const uint8_t>) override { return closed_ ? Result<void>(kErrClosed) : Ok(); }
  Result<void> CloseWrite() override { return Ok(); }
  Result<void> Close() override {
    closed_ = true;
    return Ok();
  }

 private:
  std::string_view in_;
  bool closed_ = false;
};

}  // namespace kx::ssh::fuzz
