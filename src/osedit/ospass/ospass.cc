#include "osedit/ospass/ospass.h"

#include <string.h>

#include <array>
#include <span>
#include <vector>

#include "base/errorf.h"

namespace kx::osedit::ospass {
namespace {

// Random bytes handed out one at a time, read from the source in batches of
// a fixed size; the buffer is wiped when done, since it determines a password.
class ByteReader {
 public:
  ByteReader(Random& source, size_t batch) : source_(source), buf_(batch) {}
  ~ByteReader() { explicit_bzero(buf_.data(), buf_.size()); }
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;

  Result<uint8_t> Next() {
    if (pos_ == buf_.size()) {
      KX_TRY_WRAP(source_.TryFill(buf_), "ospass: reading random bytes");
      pos_ = 0;
    }
    return buf_[pos_++];
  }

 private:
  Random& source_;
  std::vector<uint8_t> buf_;
  size_t pos_ = buf_.size();
};

// Uniform in [0, n) for 1 <= n <= 256, without modulo bias.
Result<size_t> UniformByte(ByteReader& r, size_t n) {
  const unsigned largest = 255 - (256 % n);
  for (;;) {
    KX_ASSIGN_OR_RETURN(uint8_t b, r.Next());
    if (b <= largest) return b % n;
  }
}

}  // namespace

Result<std::string> newLenChars(Random& source, size_t length, std::string_view alphabet) {
  if (length == 0) return std::string();
  if (alphabet.size() < 2 || alphabet.size() > 256) {
    return Errorf("ospass: an alphabet needs 2 to 256 characters, not {}", alphabet.size());
  }
  ByteReader r(source, length + length / 4);
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    KX_ASSIGN_OR_RETURN(size_t i, UniformByte(r, alphabet.size()));
    out.push_back(alphabet[i]);
  }
  return out;
}

Result<std::string> Generate(Random& source) {
  struct Part {
    std::string_view alphabet;
    size_t count;
  };
  static constexpr Part kParts[] = {{kUpper, 2}, {kLower, 2}, {kDigits, 2}, {kSymbols, 2},
                                    {kAll, kLength - 8}};
  std::string chars;
  chars.reserve(kLength);
  for (const Part& p : kParts) {
    KX_ASSIGN_OR_RETURN(std::string s, newLenChars(source, p.count, p.alphabet));
    chars += s;
    explicit_bzero(s.data(), s.size());
  }
  // The positions of the guaranteed characters come from the same source as
  // the characters, so nothing else the process draws can reveal them.
  ByteReader r(source, kLength);
  for (size_t i = chars.size() - 1; i > 0; --i) {
    auto j = UniformByte(r, i + 1);
    if (!j) {
      explicit_bzero(chars.data(), chars.size());
      return j.error();
    }
    std::swap(chars[i], chars[*j]);
  }
  return chars;
}

}  // namespace kx::osedit::ospass
