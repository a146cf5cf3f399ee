// Links arrive from web pages: parse them and build the terminal command.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "localkx/urlhandler/urlhandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto f = kx::localkx::urlhandler::ParseFields(in);
  if (f) {
    for (const auto& a : kx::localkx::urlhandler::SSHArguments(*f)) (void)kx::localkx::urlhandler::ShellQuote(a);
  }
  return 0;
}
