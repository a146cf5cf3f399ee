// The prompter's byte reader on arbitrary input: a secret never holds more
// than the line cap, and reading always ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "terminal/prompter.h"

namespace {

class Bytes final : public kx::terminal::ReadWriterWithFD {
 public:
  explicit Bytes(std::string d) : d_(std::move(d)) {}
  int Fd() const override { return -1; }
  kx::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), d_.size() - pos_);
    std::memcpy(buf.data(), d_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  kx::Result<size_t> Write(std::string_view data) override { return data.size(); }

 private:
  std::string d_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::terminal;
  std::string in(reinterpret_cast<const char*>(data), size);
  ConsolePrompter p(std::make_unique<Bytes>(in), nullptr);
  for (int i = 0; i < 64; ++i) {
    auto r = (i % 2) ? p.ReadEcho() : p.ReadNoEcho();
    if (!r) break;
    if (r->size() > 3 * 4096) abort();
  }
  return 0;
}
