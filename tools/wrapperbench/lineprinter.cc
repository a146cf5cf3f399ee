// The benchmark's child: prints KXBENCH_LINES lines of 100 bytes and then
// "END", and appends its own run time in seconds to KXBENCH_TIMES. It takes
// no arguments, as the wrapper starts its child with none.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool WriteAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main() {
  auto start = std::chrono::steady_clock::now();
  const char* n_env = std::getenv("KXBENCH_LINES");
  long lines = n_env ? std::strtol(n_env, nullptr, 10) : 1000000;
  std::string buf;
  buf.reserve(1 << 16);
  char line[101];
  for (long i = 0; i < lines; ++i) {
    std::snprintf(line, sizeof line, "%010ld ", i);
    std::memset(line + 11, 'x', 88);
    line[99] = '\n';
    buf.append(line, 100);
    if (buf.size() + 100 > buf.capacity()) {
      if (!WriteAll(buf.data(), buf.size())) return 1;
      buf.clear();
    }
  }
  buf.append("END\n");
  if (!WriteAll(buf.data(), buf.size())) return 1;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (const char* times = std::getenv("KXBENCH_TIMES")) {
    if (FILE* f = std::fopen(times, "a")) {
      std::fprintf(f, "%.3f\n", secs);
      std::fclose(f);
    }
  }
  return 0;
}
