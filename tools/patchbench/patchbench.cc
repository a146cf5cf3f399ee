// Measures the object-sync patch applier on large snapshots.
//   objsync_patchbench make DIR SIZE_MB   writes DIR/old, DIR/new and DIR/patch
//   objsync_patchbench apply OLD PATCH OUT
//   objsync_patchbench ratio OLD PATCH OUT [ROUNDS]
// "apply" does what the object-sync task does: the patch body whole in
// memory, the old snapshot and the result streamed, then the result hashed.
// "ratio" times the apply (without the hash) against the least any applier
// must do on the same files: reading the old snapshot and writing and
// fsyncing as many bytes as the result has; the two alternate ROUNDS times
// (default 5) and the medians are compared.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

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

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string s(size_t(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(s.data(), std::streamsize(s.size()));
  s.resize(size_t(in.gcount()));
  return s;
}

// Maps the patch, applies it and fsyncs the result; empty on success. The
// task holds the patch in memory already; mapping it keeps the bench from
// timing a copy the task never makes.
std::string ApplyOnce(const std::string& old_path, const std::string& patch_path, const std::string& out_path) {
  int patch_fd = ::open(patch_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (patch_fd < 0) return "open " + patch_path;
  struct stat st_patch {};
  ::fstat(patch_fd, &st_patch);
  size_t patch_len = size_t(st_patch.st_size);
  void* map = patch_len ? ::mmap(nullptr, patch_len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, patch_fd, 0) : nullptr;
  ::close(patch_fd);
  if (map == MAP_FAILED) return "map " + patch_path;
  std::string_view patch(static_cast<const char*>(map), patch_len);
  struct Unmap {
    void* p;
    size_t n;
    ~Unmap() {
      if (p) ::munmap(p, n);
    }
  } unmap{map, patch_len};
  int old_fd = ::open(old_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (old_fd < 0) return "open " + old_path;
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0) {
    ::close(old_fd);
    return "open " + out_path;
  }
  FileSource src(old_fd, old_path);
  FileSink sink(out_fd, out_path);
  auto st = Apply(src, sink, patch);
  if (st) st = sink.Flush();
  ::close(old_fd);
  if (!st) {
    ::close(out_fd);
    return st.error().Message();
  }
  if (::fsync(out_fd) != 0 || ::close(out_fd) != 0) return "close " + out_path;
  return "";
}

// Reads the old snapshot and writes it, padded or cut to `size` bytes, then fsyncs.
std::string Reference(const std::string& old_path, const std::string& out_path, int64_t size) {
  int in_fd = ::open(old_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) return "open " + old_path;
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0) {
    ::close(in_fd);
    return "open " + out_path;
  }
  std::vector<char> buf(1 << 20);
  std::string err;
  for (int64_t left = size; left > 0 && err.empty();) {
    ssize_t n = ::read(in_fd, buf.data(), buf.size());
    if (n < 0) err = "read " + old_path;
    if (n <= 0) n = ssize_t(buf.size());  // past the old end: pad with what the buffer holds
    n = ssize_t(std::min<int64_t>(n, left));
    if (err.empty() && ::write(out_fd, buf.data(), size_t(n)) != n) err = "write " + out_path;
    left -= n;
  }
  while (err.empty() && ::read(in_fd, buf.data(), buf.size()) > 0) {
  }
  ::close(in_fd);
  if (err.empty() && ::fsync(out_fd) != 0) err = "sync " + out_path;
  ::close(out_fd);
  return err;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

int ApplyCmd(const std::string& old_path, const std::string& patch_path, const std::string& out_path) {
  auto t0 = std::chrono::steady_clock::now();
  if (auto err = ApplyOnce(old_path, patch_path, out_path); !err.empty()) return Fail(err);
  auto t1 = std::chrono::steady_clock::now();
  auto hash = HashFile(out_path);
  if (!hash) return Fail(hash.error().Message());
  auto t2 = std::chrono::steady_clock::now();
  std::printf("apply %.3f s, hash %.3f s, result %s\n", Seconds(t1 - t0), Seconds(t2 - t1), hash->c_str());
  return 0;
}

int RatioCmd(const std::string& old_path, const std::string& patch_path, const std::string& out_path, int rounds) {
  std::string patch = ReadWhole(patch_path);
  if (patch.size() < kPatchHeaderSize) return Fail("short patch");
  const int64_t new_size = DecodeInt(patch.data() + 24);
  const std::string ref_path = out_path + ".ref";
  std::vector<double> apply, ref;
  for (int i = 0; i < rounds; ++i) {
    // Both start from no file, so neither pays for freeing the last round's blocks.
    ::unlink(ref_path.c_str());
    ::unlink(out_path.c_str());
    ::sync();
    auto t0 = std::chrono::steady_clock::now();
    if (auto err = Reference(old_path, ref_path, new_size); !err.empty()) return Fail(err);
    auto t1 = std::chrono::steady_clock::now();
    ::sync();
    auto t2 = std::chrono::steady_clock::now();
    if (auto err = ApplyOnce(old_path, patch_path, out_path); !err.empty()) return Fail(err);
    auto t3 = std::chrono::steady_clock::now();
    ref.push_back(Seconds(t1 - t0));
    apply.push_back(Seconds(t3 - t2));
  }
  ::unlink(ref_path.c_str());
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double a = median(apply), r = median(ref);
  std::printf("apply %.3f s, reference (read old, write and fsync %lld bytes) %.3f s, ratio %.2f (median of %d)\n",
              a, (long long)new_size, r, a / r, rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make" && argc == 4) return Make(argv[2], std::stoul(argv[3]));
  if (cmd == "apply" && argc == 5) return ApplyCmd(argv[2], argv[3], argv[4]);
  if (cmd == "ratio" && (argc == 5 || argc == 6)) {
    return RatioCmd(argv[2], argv[3], argv[4], argc == 6 ? std::stoi(argv[5]) : 5);
  }
  std::fprintf(stderr,
               "usage: objsync_patchbench make DIR SIZE_MB | apply OLD PATCH OUT | ratio OLD PATCH OUT [ROUNDS]\n");
  return 2;
}
