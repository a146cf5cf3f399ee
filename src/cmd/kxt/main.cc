// kxt: the client program.
#include <filesystem>
#include <string>
#include <vector>

#include "appdir/appdir.h"
#include "kxt/cli.h"
#include "kxt/connect.h"
#include "kxt/extras.h"
#include "lib/log/logger.h"

int main(int argc, char** argv) {
  // Standard output carries results only; log records go to the log folder that `kxt version` names.
  kx::appdir::Current = kx::appdir::New("kxt");
  (void)kx::kxt::LogToFiles((std::filesystem::path(kx::appdir::Current.Logs) / "kxt").string());
  std::vector<std::string> args(argv, argv + argc);
  kx::kxt::RewriteURLInvocation(args);
  std::vector<kx::kxt::Command> commands = kx::kxt::Commands();
  kx::kxt::AddExtraCommands(commands);
  for (auto& c : kx::kxt::ConnectionEntries()) commands.push_back(std::move(c));
  return kx::kxt::RunApp("kxt", "Kestrix client", commands, args);
}
