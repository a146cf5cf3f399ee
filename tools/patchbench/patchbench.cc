// Measures the object-sync patch applier on large snapshots.
//   objsync_patchbench make DIR SIZE_MB   writes DIR/old, DIR/new and DIR/patch
//   objsync_patchbench apply OLD PATCH OUT
// "apply" does what the object-sync task does: the patch body whole in
// memory, the old snapshot and the result streamed, then the result hashed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "lib/snappyframe/snappyframe.h"
#include "tasks/objsync/objsync.h"
#include "tasks/objsync/patch.h"

namespace {

using namespace kx;
using namespace kx::tasks::objsync;

int Fail(const std::string& what) {
  std::fprintf(stderr, "objsync_patchbench: %s\n", what.c_str());
  return 1;
}

// Snapshot-like text: one JSON record per line.
std::string Records(std::mt19937_64& gen, size_t n) {
  std::string s;
  while (s.size() < n) {
    uint64_t v = gen();
    s += "{\"id\":\"user-" + std::to_string(v % 1000000) + "\",\"attributes\":{\"uid\":" +
         std::to_string(v % 60000) + ",\"name\":\"n" + std::to_string(v >> 40) + "\"}},\n";
  }
  s.resize(n);
  return s;
}

int Make(const std::string& dir, size_t size_mb) {
  constexpr size_t kSeg = 1 << 20;
  std::mt19937_64 gen(1);
  std::ofstream old_f(dir + "/old", std::ios::binary), new_f(dir + "/new", std::ios::binary);
  std::string ctrl, diff, extra;
  auto sink = [](std::string& s) {
    return [&s](std::string_view b) {
      s.append(b);
      return Ok();
    };
  };
  snappyframe::Writer cw(sink(ctrl)), dw(sink(diff)), ew(sink(extra));
  int64_t new_size = 0;
  for (size_t i = 0; i < size_mb; ++i) {
    std::string seg = Records(gen, kSeg);
    old_f.write(seg.data(), std::streamsize(seg.size()));
    // Keep the segment less its last 50 bytes (a deletion), change a few
    // bytes, and insert a new record after it.
    size_t keep = kSeg - 50;
    std::string d(keep, '\0');
    std::string out = seg.substr(0, keep);
    for (size_t p = gen() % 4096; p < keep; p += 4096 + gen() % 4096) {
      uint8_t delta = uint8_t(1 + gen() % 9);
      d[p] = char(delta);
      out[p] = char(uint8_t(out[p]) + delta);
    }
    std::string ins = Records(gen, 100);
    char t[24];
    EncodeInt(int64_t(keep), t);
    EncodeInt(int64_t(ins.size()), t + 8);
    EncodeInt(50, t + 16);
    if (!cw.Write(std::string_view(t, 24)) || !dw.Write(d) || !ew.Write(ins)) return Fail("framing");
    new_f.write(out.data(), std::streamsize(out.size()));
    new_f.write(ins.data(), std::streamsize(ins.size()));
    new_size += int64_t(out.size() + ins.size());
  }
  if (!cw.Close() || !dw.Close() || !ew.Close()) return Fail("framing");
  std::ofstream p(dir + "/patch", std::ios::binary);
  char h[32];
  std::memcpy(h, kPatchMagic.data(), 8);
  EncodeInt(int64_t(ctrl.size()), h + 8);
  EncodeInt(int64_t(diff.size()), h + 16);
  EncodeInt(new_size, h + 24);
  p.write(h, 32);
  p << ctrl << diff << extra;
  std::printf("old %zu MiB, new %lld bytes, patch %zu bytes\n", size_mb, (long long)new_size,
              32 + ctrl.size() + diff.size() + extra.size());
  return 0;
}

int ApplyCmd(const std::string& old_path, const std::string& patch_path, const std::string& out_path) {
  auto t0 = std::chrono::steady_clock::now();
  std::string patch;
  {
    std::ifstream in(patch_path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    patch = ss.str();
  }
  int old_fd = ::open(old_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (old_fd < 0) return Fail("open " + old_path);
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0) return Fail("open " + out_path);
  FileSource src(old_fd, old_path);
  FileSink sink(out_fd, out_path);
  auto st = Apply(src, sink, patch);
  if (st) st = sink.Flush();
  ::close(old_fd);
  if (!st) return Fail(st.error().Message());
  if (::fsync(out_fd) != 0 || ::close(out_fd) != 0) return Fail("close " + out_path);
  auto t1 = std::chrono::steady_clock::now();
  auto hash = HashFile(out_path);
  if (!hash) return Fail(hash.error().Message());
  auto t2 = std::chrono::steady_clock::now();
  auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
  std::printf("apply %.3f s, hash %.3f s, result %s\n", secs(t1 - t0), secs(t2 - t1), hash->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make" && argc == 4) return Make(argv[2], std::stoul(argv[3]));
  if (cmd == "apply" && argc == 5) return ApplyCmd(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: objsync_patchbench make DIR SIZE_MB | apply OLD PATCH OUT\n");
  return 2;
}
