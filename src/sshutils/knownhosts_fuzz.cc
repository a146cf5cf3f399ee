// Loads arbitrary bytes as a known_hosts file, checks a key against it, then
// adds an entry: every line not dropped must come back unchanged and in order,
// and only lines naming the added host may be dropped.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "lib/ssh/keys.h"
#include "sshutils/hostkeys.h"

namespace {

using namespace kx;

// Splits on '\n' and drops one trailing '\r' from each line; a final newline adds no empty line,
// so "a\r\nb\n" gives {"a", "b"} while "\n\n" gives {"", ""}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string l = text.substr(start, nl - start);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(std::move(l));
    start = nl + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct ScratchDir {
    std::string path = (std::filesystem::temp_directory_path() / ("kx-khfuzz-" + std::to_string(getpid()))).string();
    ScratchDir() { std::filesystem::create_directories(path); }
    ~ScratchDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  // Static, so one directory per process is created on the first input and removed at exit; every
  // input overwrites the same file in it.
  static const ScratchDir scratch;
  const std::string& dir = scratch.path;
  // One Ed25519 key made per process serves both as the checked key and as the added entry's key.
  static const ssh::PrivateKey key = *ssh::PrivateKey::Generate(ssh::KeyKind::kEd25519);
  std::string path = dir + "/known_hosts";
  std::string input(reinterpret_cast<const char*>(data), size);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << input;

  sshutils::HostkeyChecker c;
  c.UserKnownHostsFile = {path};
  // A failing Init on any input aborts, which the fuzzer reports as a crash.
  if (!c.Init()) abort();
  auto st = c.GetHostkeyStatus("web", sshutils::RemoteAddr{sshutils::RemoteAddr::Kind::kTCP, "10.0.0.1", 2222},
                               key.Public());
  (void)sshutils::GetHostkeyPromptStatus(st.host, st.address);

  const std::string added_host = "fuzz-added-host";
  sshutils::HostKeyEntry e{"", {added_host}, key.Public(), ""};
  if (!sshutils::AddToKnownHosts(Context::Background(), path, e)) abort();
  std::ifstream in(path, std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string last = e.Marshal();
  // The added entry must be the exact tail of the file; only the text before it is compared with
  // the input.
  if (out.size() < last.size() || out.compare(out.size() - last.size(), last.size(), last) != 0) abort();
  std::vector<std::string> before = Lines(input), after = Lines(out.substr(0, out.size() - last.size()));
  size_t j = 0;
  for (const std::string& l : before) {
    // Greedy walk: j moves past a kept line only when it equals the next input line, and an
    // unmatched input line may vanish only if it contains added_host; e.g. input
    // "x\nfuzz-added-host k" with kept lines {"x"} passes.
    if (j < after.size() && after[j] == l) {
      ++j;
    } else if (l.find(added_host) == std::string::npos) {
      abort();  // a line was lost or changed
    }
  }
  // Kept lines left unmatched mean the file gained text other than the entry.
  if (j != after.size()) abort();
  return 0;
}
