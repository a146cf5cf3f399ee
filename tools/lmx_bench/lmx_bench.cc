// lmx_bench gen FILE [N]   writes a listing of N servers (10000)
// lmx_bench parse FILE     times a bare nlohmann::json parse of it
// lmx_bench models FILE    times decoding it into ListServersResponse
// Each mode runs in its own process so that the peak resident size is its own.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "client/lmx/servers.h"

namespace {

// ru_maxrss is the process's high-water resident size, in KiB on Linux. It never goes down, so
// main's difference from base is growth above the level reached once the text was loaded.
long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Builds one server record whose values vary with i, with fmt's doubled braces standing for
// literal ones. The address octets come from i, so i=70000 gives 10.1.17.112. The project cycles
// with i%50, the owner with i%40 and the zone with i%3, and the instance id is i as 17 hex digits.
std::string Server(int i) {
  return fmt::format(
      R"({{"id":"{:08x}-5b7d-4e21-9c3a-0f6b2d4e8a11","team_name":"acme-corp","project_name":"project-{}",)"
      R"("hostname":"host-{}","canonical_name":"host-{}.acme.internal","access_address":"10.{}.{}.{}",)"
      R"("alt_names":["h{}","h{}.prod"],"bastion":"","os":"Windows Server 2022 Datacenter","os_type":"windows",)"
      R"("state":"ACTIVE","managed":true,"kxtd_version":"2.41.3","services":["rdp","ssh"],)"
      R"("ssh_host_keys":["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH9z1Qv0aW3bYkq8{}"],)"
      R"("labels":{{"env":"prod","owner":"team-{}","zone":"z{}"}},"registered_at":"2024-03-11T09:15:42.12Z",)"
      R"("last_seen":"2024-11-30T23:59:58.123456789Z","deleted_at":"0001-01-01T00:00:00Z","cloud_provider":"aws",)"
      R"("instance_details":{{"_type":"aws","account_id":"123456789012","availability_zone":"eu-west-1b",)"
      R"("instance_id":"i-{:017x}","instance_type":"m6i.large","networks":[{{"mac":"0a:1b:2c:3d:4e:5f",)"
      R"("vpc_id":"vpc-0a1b2c3d","addresses":["10.{}.{}.{}"]}}]}}}})",
      i, i % 50, i, i, i / 65536, i / 256 % 256, i % 256, i, i, i, i % 40, i % 3, i, i / 65536, i / 256 % 256, i % 256);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: lmx_bench gen|parse|models FILE [N]\n");
    return 2;
  }
  std::string mode = argv[1], path = argv[2];
  if (mode == "gen") {
    int n = argc > 3 ? std::stoi(argv[3]) : 10000;
    std::ofstream f(path);
    f << "{\"list\":[";
    // The comma goes before every record but the first, so the output is a valid {"list":[...]}
    // document.
    for (int i = 0; i < n; ++i) f << (i ? "," : "") << Server(i);
    f << "]}";
    return 0;
  }
  // The whole file is read before base and heap_before are taken, so the text's own memory is
  // outside both figures.
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  const long base = PeakKiB();
  // uordblks is the bytes allocated on the malloc heap. It is sampled again after decoding, while
  // j and r are still alive.
  const size_t heap_before = mallinfo2().uordblks;
  auto start = std::chrono::steady_clock::now();
  size_t count = 0;
  size_t held = 0;  // heap bytes the result keeps once decoding is done
  // j and r are declared outside the branches so that their allocations still exist at the second
  // mallinfo2 call. Declared inside a branch, they would be freed before held is measured.
  nlohmann::json j;
  kx::client::lmx::ListServersResponse r;
  if (mode == "parse") {
    j = nlohmann::json::parse(text);
    count = j["list"].size();
  } else if (mode == "models") {
    if (auto s = r.UnmarshalJSON(text); !s) {
      fmt::print(stderr, "decode: {}\n", s.error().Message());
      return 1;
    }
    count = r.GetList().size();
  } else {
    return 2;
  }
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  held = mallinfo2().uordblks - heap_before;
  // Peak growth also counts temporaries freed during decoding, while held counts only what j or r
  // keeps, so peak can be well above held.
  fmt::print("{}: {} servers, {} bytes, {:.1f} ms, peak {} KiB above the loaded text ({} KiB in all), result holds {} KiB\n",
             mode, count, text.size(), ms, PeakKiB() - base, PeakKiB(), held / 1024);
  return 0;
}
