// kxt: the client program.
#include <string>
#include <vector>

#include "appdir/appdir.h"
#include "kxt/cli.h"
#include "lib/log/logger.h"

int main(int argc, char** argv) {
  // Standard output carries results only; warnings and worse reach standard error.
  kx::log::StandardLogger().SetLevel(kx::log::Level::kWarning);
  kx::appdir::Current = kx::appdir::New("kxt");
  return kx::kxt::RunApp("kxt", "Kestrix client", kx::kxt::Commands(), std::vector<std::string>(argv, argv + argc));
}
