/*
 * Small helpers used across the program. They cover debug logging switched per scope by the
 * KXT_DEBUG environment variable, reading small state files whose text may carry a byte-order
 * mark, validating bearer tokens and reading JWT claims from device tokens, SHA3-512 hashing,
 * shell quoting and random strings. The device-token path is ReadStateFile for guarded I/O, then
 * DecodeMessy for trimmed text, then CheckBearerToken, and finally parseDeviceToken for the
 * claims. RandString takes a generator from a shared pool, so concurrent callers never use the
 * same one.
 */
#include "utils/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/mutex.h"
#include "base/oserror.h"
#include "base/random.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace kx::utils {

namespace {
std::string Lower(std::string_view s) {
  std::string out(s);
  // Lowercases byte by byte; the unsigned char cast keeps tolower's argument in range for high
  // bytes.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "Foo::Bar" of "void kx::pkg::Foo::Bar(int) const".
std::string MethodName(std::string_view fn) {
  size_t paren = fn.find('(');
  std::string_view head = fn.substr(0, paren);
  // Drops the return type before the qualified name, so "void kx::pkg::Foo::Bar" becomes
  // "kx::pkg::Foo::Bar".
  if (size_t sp = head.rfind(' '); sp != std::string_view::npos) head = head.substr(sp + 1);
  size_t last = head.rfind("::");
  if (last == std::string_view::npos) return std::string(head);
  size_t prev = head.rfind("::", last - 1);
  std::string_view owner = head.substr(prev == std::string_view::npos ? 0 : prev + 2,
                                       last - (prev == std::string_view::npos ? 0 : prev + 2));
  // An owner segment starting with an upper-case letter is taken as a class and kept;
  // "kx::pkg::run" yields just "run".
  if (!owner.empty() && std::isupper(static_cast<unsigned char>(owner[0]))) {
    return std::string(owner) + "::" + std::string(head.substr(last + 2));
  }
  return std::string(head.substr(last + 2));
}
}  // namespace

// KXT_DEBUG is a comma-separated list compared case-insensitively, and it is read on every call.
// An item equal to the scope, or "true", "all" or "1", turns logging on; KXT_DEBUG="net,Auth"
// enables scope "auth". An unset variable reads as empty, which matches only an empty scope.
bool hasDebug(std::string_view scope) {
  std::string want = Lower(scope);
  const char* env = std::getenv("KXT_DEBUG");
  std::string_view v = env ? env : "";
  size_t start = 0;
  for (;;) {
    size_t comma = v.find(',', start);
    std::string item = Lower(v.substr(start, comma == std::string_view::npos ? v.npos : comma - start));
    if (item == want || item == "true" || item == "all" || item == "1") return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

ScopedDebugLogger::ScopedDebugLogger(std::string scope, bool enabled)
    : scope_(std::move(scope)), enabled_(enabled) {}

void ScopedDebugLogger::Write(const std::source_location& loc, const std::string& msg) const {
  log::WithFields({{"scope", scope_},
                   {"filename", std::filesystem::path(loc.file_name()).filename().string()},
                   {"line", static_cast<int64_t>(loc.line())},
                   {"method", MethodName(loc.function_name())}})
      .Debug(msg);
}

ScopedDebugLogger ConditionalDebugLogger(std::string scope) {
  bool on = hasDebug(scope);
  return ScopedDebugLogger(std::move(scope), on);
}

ScopedDebugLogger PkgConditionalDebugLogger(std::source_location loc) {
  // The scope is the name of the directory holding the caller's source file, so
  // "src/utils/utils.cc" gives "utils"; a bare file name gives "unknown".
  std::string dir = std::filesystem::path(loc.file_name()).parent_path().filename().string();
  return ConditionalDebugLogger(dir.empty() ? "unknown" : dir);
}

namespace {

// TrimSpace tests whole decoded runes against this set, so non-ASCII spaces are trimmed as well.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

// A high surrogate followed by a low one forms one code point; D83D then DE00 gives 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600. An unpaired surrogate becomes kRuneError.
std::string DecodeUTF16(std::string_view d, bool big_endian) {
  std::string out;
  auto unit = [&](size_t i) -> char16_t {
    uint8_t a = static_cast<uint8_t>(d[i]), b = static_cast<uint8_t>(d[i + 1]);
    return big_endian ? static_cast<char16_t>((a << 8) | b) : static_cast<char16_t>((b << 8) | a);
  };
  size_t i = 0;
  for (; i + 1 < d.size(); i += 2) {
    char16_t u = unit(i);
    // i + 3 < size makes sure a full second unit exists before it is read.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < d.size()) {
      char16_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        AppendRune(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    AppendRune(out, (u >= 0xD800 && u <= 0xDFFF) ? kRuneError : static_cast<char32_t>(u));
  }
  if (i < d.size()) AppendRune(out, kRuneError);  // odd trailing byte
  return out;
}

std::string SanitizeUTF8(std::string_view d) {
  std::string out;
  for (size_t i = 0; i < d.size();) {
    size_t w = 1;
    // Re-encodes rune by rune, so the output is whatever DecodeRune yields at each position; w
    // starts at 1 so the loop advances even if w is left unset.
    char32_t r = DecodeRune(d, i, &w);
    AppendRune(out, r);
    i += w;
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t w = 1;
    char32_t r = DecodeRune(s, b, &w);
    if (!IsSpaceRune(r)) break;
    b += w;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last rune.
    size_t start = e - 1;
    while (start > b && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    size_t w = 1;
    char32_t r = DecodeRune(s, start, &w);
    if (start + w != e) {  // not one whole rune: treat the last byte alone
      start = e - 1;
      r = DecodeRune(s, start, &w);
    }
    if (!IsSpaceRune(r)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::string DecodeMessy(std::string_view d) {
  std::string text;
  // A byte-order mark picks the decoding: FE FF is UTF-16 big-endian, FF FE is little-endian, and
  // EF BB BF is UTF-8, which is re-encoded. Without a mark the bytes are kept unchanged before
  // trimming.
  if (d.size() >= 2 && static_cast<uint8_t>(d[0]) == 0xFE && static_cast<uint8_t>(d[1]) == 0xFF) {
    text = DecodeUTF16(d.substr(2), true);
  } else if (d.size() >= 2 && static_cast<uint8_t>(d[0]) == 0xFF && static_cast<uint8_t>(d[1]) == 0xFE) {
    text = DecodeUTF16(d.substr(2), false);
  } else if (d.size() >= 3 && static_cast<uint8_t>(d[0]) == 0xEF && static_cast<uint8_t>(d[1]) == 0xBB &&
             static_cast<uint8_t>(d[2]) == 0xBF) {
    text = SanitizeUTF8(d.substr(3));
  } else {
    text = std::string(d);
  }
  return TrimSpace(text);
}

Result<std::string> ReadStateFile(const std::string& path, size_t max_size) {
  // A link is never followed: a state file linked to a system file must not
  // send that file's lines anywhere.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // O_NONBLOCK keeps open from waiting on a FIFO; such a file is then rejected as not regular.
  if (!fd) {
    if (errno == ELOOP) return Error(fmt::format("read {}: a symbolic link, not a state file", path));
    return PathError("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("read {}: not a regular file", path));
  // The size is checked on fstat first and again as data arrives.
  if (uint64_t(st.st_size) > max_size) {
    return Error(fmt::format("read {}: {} bytes, more than the {} a state file may hold", path, st.st_size,
                             max_size));
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // It may grow while read.
    if (data.size() > max_size) {
      return Error(fmt::format("read {}: more than the {} bytes a state file may hold", path, max_size));
    }
  }
  return data;
}

Result<std::string> ReadFileMessy(const std::string& path) {
  KX_ASSIGN_OR_RETURN(std::string data, ReadStateFile(path));
  return DecodeMessy(data);
}

// Accepts a run of at least one alphabet character followed only by "=" padding. For example,
// "abc==" passes, "ab=c" fails at offset 3, and " abc" fails at the start.
Result<void> CheckBearerToken(std::string_view token) {
  if (token.empty()) return Error("empty");
  // The token alphabet: letters, digits, "-._~+/", then "=" padding only.
  size_t i = 0;
  while (i < token.size() &&
         (isalnum(static_cast<unsigned char>(token[i])) || std::string_view("-._~+/").find(token[i]) != std::string_view::npos)) {
    ++i;
  }
  if (i == 0) return Error("not a bearer token: it starts with a character outside the token alphabet");
  while (i < token.size() && token[i] == '=') ++i;
  if (i == token.size()) return Ok();
  unsigned char c = static_cast<unsigned char>(token[i]);
  // The message gives the offset and the kind of byte, never the byte itself.
  return Error(fmt::format("not a bearer token: {} at offset {} is outside the token alphabet",
                           c < 0x20 || c == 0x7f ? "a control character" : "a character", i));
}

Result<std::string> ReadDeviceToken(const std::string& path) {
  KX_ASSIGN_OR_RETURN(std::string token, ReadFileMessy(path));
  if (auto st = CheckBearerToken(token); !st) return st.error().Wrap(fmt::format("device token {}", path));
  return token;
}

struct Sha3Hasher::Impl {
  // The digest is SHA3-512, and the context is initialized only at construction.
  Impl() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha3_512(), nullptr); }
  ~Impl() { EVP_MD_CTX_free(ctx); }
  EVP_MD_CTX* ctx;
};

Sha3Hasher::Sha3Hasher() : impl_(std::make_unique<Impl>()) {}
Sha3Hasher::~Sha3Hasher() = default;

void Sha3Hasher::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::string Sha3Hasher::Final() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len receives the digest length, 64 bytes for SHA3-512.
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  return Base64RawURLEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string HashBytes(std::string_view data) {
  Sha3Hasher h;
  h.Update(data);
  return h.Final();
}

Result<DeviceTokenClaims> parseDeviceToken(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    // Splits on every dot, so empty parts still count; exactly three are required, and only the
    // middle one is decoded.
    parts.push_back(token.substr(start, dot == std::string_view::npos ? token.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return Error("unable to parse device token: JWT should have three parts");
  KX_ASSIGN_OR_RETURN(std::string payload, Base64RawURLDecode(parts[1]));
  DeviceTokenClaims c;
  // nlohmann's get throws for a non-string "did" or "team"; the catch turns that into an error
  // carrying the library's text.
  try {
    KX_ASSIGN_OR_RETURN(auto j, ParseJSON(payload));
    if (!j.is_object()) return Error("json: cannot decode a non-object into DeviceTokenClaims");
    // Missing or null fields keep their defaults.
    if (auto it = j.find("did"); it != j.end() && !it->is_null()) c.ServerID = it->get<std::string>();
    if (auto it = j.find("exp"); it != j.end() && !it->is_null()) {
      if (!it->is_number_integer()) {
        return Error(fmt::format("json: cannot decode {} into field DeviceTokenClaims.exp (int64)", it->type_name()));
      }
      c.Expires = it->get<int64_t>();
    }
    if (auto it = j.find("team"); it != j.end() && !it->is_null()) c.TeamName = it->get<std::string>();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return c;
}

Result<DeviceTokenClaims> ParseDeviceTokenFile(const std::string& path) {
  KX_ASSIGN_OR_RETURN(std::string tok, ReadDeviceToken(path));
  return parseDeviceToken(tok);
}

std::string ServerIdFromClaims(const DeviceTokenClaims& claims) {
  size_t colon = claims.ServerID.rfind(':');
  // Keeps the text after the last ':', so "a:b:c" gives "c"; an ID with no colon is returned
  // whole.
  return colon == std::string::npos ? claims.ServerID : claims.ServerID.substr(colon + 1);
}

// Each argument is wrapped in single quotes, and each quote inside becomes the four characters
// '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'. An empty argument gives '' and
// an empty list an empty string.
std::string UnixShellJoin(const std::vector<std::string>& args) {
  std::string out;
  for (size_t a = 0; a < args.size(); ++a) {
    if (a) out += ' ';
    out += '\'';
    const std::string& s = args[a];
    for (size_t i = 0; i < s.size();) {
      size_t w = 1;
      char32_t r = DecodeRune(s, i, &w);
      if (r == '\'') {
        out += "'\\''";
      } else {
        AppendRune(out, r);
      }
      i += w;
    }
    out += '\'';
  }
  return out;
}

namespace {
// Generators are handed out one per call and returned afterwards, so callers
// on different threads never share one.
class GeneratorPool {
 public:
  // A new generator is created only when the free list is empty, and it is made after the lock is
  // released.
  std::unique_ptr<std::mt19937_64> Take() {
    {
      MutexLock l(mu_);
      if (!free_.empty()) {
        auto g = std::move(free_.back());
        free_.pop_back();
        return g;
      }
    }
    // Each new generator is seeded with one 64-bit value from CryptoRand.
    return std::make_unique<std::mt19937_64>(CryptoRand().Uint64());
  }
  void Put(std::unique_ptr<std::mt19937_64> g) {
    MutexLock l(mu_);
    free_.push_back(std::move(g));
  }

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<std::mt19937_64>> free_ KX_GUARDED_BY(mu_);
};

GeneratorPool& Pool() {
  // Allocated on the heap and never deleted, so it stays usable during static destruction.
  static GeneratorPool* p = new GeneratorPool();
  return *p;
}

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
}  // namespace

std::string randString(std::string_view alphabet, size_t n, const std::function<uint64_t(uint64_t)>& pick) {
  std::string out;
  out.reserve(n);
  // pick(k) must return a value below k; it is called once per character.
  for (size_t i = 0; i < n; ++i) out += alphabet[pick(alphabet.size())];
  return out;
}

std::string RandString(size_t n) {
  auto g = Pool().Take();
  std::string s = randString(kLetters, n, [&](uint64_t len) {
    // The distribution covers [0, len - 1], so with the 52 letters each pick falls in 0..51.
    return std::uniform_int_distribution<uint64_t>(0, len - 1)(*g);
  });
  // The generator is returned only after use, so meanwhile another thread takes a different one.
  Pool().Put(std::move(g));
  return s;
}

// Draws from CryptoRand directly rather than from the pooled generators.
int64_t crandInt64n(int64_t n) { return static_cast<int64_t>(CryptoRand().Uniform(static_cast<uint64_t>(n))); }

}  // namespace kx::utils
