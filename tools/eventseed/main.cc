// eventseed <buffer.db> [count]: writes `count` (default 5) window-size
// records into the event buffer before the agent opens it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lbuf/lbuf_testing.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: eventseed <buffer.db> [count]\n");
    return 2;
  }
  int count = argc == 3 ? std::atoi(argv[2]) : 5;
  if (count <= 0) {
    std::fprintf(stderr, "eventseed: count must be positive\n");
    return 2;
  }
  if (auto s = kx::lbuf::SeedRecords(argv[1], count); !s) {
    std::fprintf(stderr, "eventseed: %s\n", s.error().Message().c_str());
    return 1;
  }
  std::printf("eventseed: %d records in %s\n", count, argv[1]);
  return 0;
}
