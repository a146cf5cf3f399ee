// Parses a generated 10 000-item file with lib/hcl and with python3-pyhcl
// and prints the time per parse of each.
//   build/src/lib/hcl/hcl_bench [items]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/process.h"
#include "lib/hcl/hcl.h"

// Builds a file of the requested number of items (10000 by default), grouped ten to a section and
// cycling through a quoted string, a number with a comment, a bool and a list; atoi turns an
// argument that is not a number into 0, which gives an empty file.
int main(int argc, char** argv) {
  int items = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::string text = "# generated\n";
  for (int i = 0; i < items; i += 10) {
    text += "section \"s" + std::to_string(i) + "\" {\n";
    for (int k = 0; k < 10 && i + k < items; ++k) {
      switch (k % 4) {
        case 0: text += "  key" + std::to_string(k) + " = \"value with \\\"quotes\\\" " + std::to_string(i) + "\"\n"; break;
        case 1: text += "  key" + std::to_string(k) + " = " + std::to_string(i * 7) + " # a number\n"; break;
        case 2: text += "  key" + std::to_string(k) + " = true\n"; break;
        default: text += "  key" + std::to_string(k) + " = [\"a\", \"b\", \"c\"]\n"; break;
      }
    }
    text += "}\n";
  }
  // The text is also written to a file so the Python process can read the same input.
  std::string path = "/tmp/hcl_bench_" + std::to_string(getpid()) + ".hcl";
  std::ofstream(path) << text;

  using Clock = std::chrono::steady_clock;
  const int rounds = 20;
  auto t0 = Clock::now();
  // Parses the text 20 times and reports the mean time; the first parse error ends the run with
  // status 1.
  for (int r = 0; r < rounds; ++r) {
    auto f = kx::hcl::Parse(text);
    if (!f) {
      std::fprintf(stderr, "parse: %s\n", f.error().Message().c_str());
      return 1;
    }
  }
  double ours = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / rounds;
  std::printf("lib/hcl:       %d items, %zu bytes: %.2f ms per parse\n", items, text.size(), ours);

  // The Python side runs one untimed parse before three timed ones, then prints the mean in
  // milliseconds as its first output line.
  auto py = kx::RunProcess(kx::Context::Background(),
                           {.argv = {"/usr/bin/python3", "-c",
                                     "import hcl, sys, time\n"
                                     "s = open(sys.argv[1]).read()\n"
                                     "hcl.loads(s)\n"
                                     "t = time.perf_counter()\n"
                                     "for _ in range(3): hcl.loads(s)\n"
                                     "print('%.2f' % ((time.perf_counter() - t) * 1000 / 3))\n",
                                     path},
                            .out = kx::Stdio::kPipe,
                            .err = kx::Stdio::kPipe});
  // The file is removed only after the child process has finished with it.
  std::remove(path.c_str());
  // A missing interpreter or hcl module is reported from the launch error or the child's stderr,
  // and is not counted as a failure.
  if (!py || !py->status.Success()) {
    std::printf("python3-pyhcl: not available (%s)\n", py ? py->err.c_str() : py.error().Message().c_str());
    return 0;
  }
  std::printf("python3-pyhcl: %s ms per parse\n", py->out.substr(0, py->out.find('\n')).c_str());
  return 0;
}
