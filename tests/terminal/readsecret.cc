// Reads one secret at the terminal and reports it: "got:<answer>" or
// "error:<message>" on standard output. Writes its pid to argv[1] first.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "terminal/prompter.h"

int main(int argc, char** argv) {
  if (argc > 1) std::ofstream(argv[1]) << getpid() << "\n";
  auto p = kx::terminal::NewConsolePrompter(nullptr);
  if (!p) {
    std::printf("error:%s\n", p.error().Message().c_str());
    return 1;
  }
  (void)p->Console->Write("Secret: ");
  auto r = p->ReadNoEcho();
  (void)p->Console->Write("\n");
  if (!r) {
    std::printf("error:%s\n", r.error().Message().c_str());
    return 1;
  }
  std::printf("got:%s\n", r->c_str());
  return 0;
}
