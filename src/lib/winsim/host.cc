/*
 * Finds the host's root directory and builds a fresh default host in it. Reset empties the root
 * under the exclusive lock and then Seed writes the host facts, a random machine SID, the built-in
 * accounts and groups, some registry values, the two starting sessions and empty credential and
 * service stores. Ensure runs an empty read under the lock, so the lock helper's first-use setup
 * is what creates a missing host. Seed only writes into the State it is handed, so it needs the
 * lock already held by its caller.
 */
#include "lib/winsim/host.h"

#include <unistd.h>

#include <cstdlib>
#include <tuple>

#include "base/errorf.h"
#include "base/random.h"
#include "lib/winsim/store.h"

namespace kx::winsim {

namespace fs = std::filesystem;
using internal::json;

Host Host::Current() {
  // An empty variable counts as unset at each step, so KXSIM_ROOT="" falls through to
  // XDG_STATE_HOME.
  const char* root = std::getenv(kRootEnv);
  if (root && *root) return Host(root);
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && *state) return Host(fs::path(state) / "kxsim");
  const char* home = std::getenv("HOME");
  if (home && *home) return Host(fs::path(home) / ".local" / "state" / "kxsim");
  // The last resort is per user: uid 1000 gives /tmp/kxsim-1000.
  return Host(fs::path("/tmp") / fmt::format("kxsim-{}", getuid()));
}

Host::Host(fs::path root) : root_(std::move(root)) {}

Result<void> Host::Ensure() const {
  return internal::Locked(*this, false, [](internal::State&) { return Ok(); });
}

Result<void> Host::Reset() const { return Reset("en"); }

Result<void> Host::Reset(std::string_view language) const {
  return internal::Locked(*this, true, [&](internal::State& st) -> Result<void> {
    // Records are dropped before their files are removed. The .lock file stays because this call
    // holds the lock on it, and removal errors are swallowed through ec.
    st.DropRecords();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_, ec)) {
      if (e.path().filename() == ".lock") continue;
      fs::remove_all(e.path(), ec);
    }
    // The four documents are emptied in the State as well, so Seed starts from blank objects
    // rather than from what was parsed before the files went.
    for (const char* doc : {"host", "sessions", "credentials", "services"}) st.Doc(doc) = json::object();
    return internal::Seed(st, language);
  });
}

namespace internal {

namespace {

std::string RandomGuid() {
  // 16 random bytes give 32 hex digits, upper-cased and cut 8-4-4-4-12 into GUID form without
  // braces; adapter names add the braces themselves.
  std::string b = CryptoRand().Bytes(16);
  auto h = Hex(b);
  for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

UserRec SeedUser(const std::string& name, uint32_t rid, uint32_t flags, const std::string& comment) {
  UserRec u;
  u.name = name;
  u.rid = rid;
  u.flags = flags;
  // Only the RID 500 account gets privilege level 2; every other seeded user gets 0.
  u.priv = rid == 500 ? 2 : 0;
  u.comment = comment;
  u.password_set = NowFiletime();
  return u;
}

}  // namespace

Result<void> Seed(State& st, std::string_view language) {
  Random& rnd = CryptoRand();
  // Each sub-authority is 1000000000 plus a value from Uniform(3000000000), so it always has ten
  // digits and stays below 2^32.
  auto part = [&] { return std::to_string(1000000000u + rnd.Uniform(3000000000u)); };
  // The result has the form S-1-5-21-a-b-c; every seeded account and group member SID is built by
  // appending a RID to it.
  std::string machine = "S-1-5-21-" + part() + "-" + part() + "-" + part();

  json& host = st.Doc("host");
  // Replaces the whole host document with the defaults of a fresh host. The secret is 32 random
  // bytes in hex, and the adapter's name and the product UUID are new random GUIDs on every reset.
  host = json{
      {"computer_name", "KXSIM-HOST"},
      {"dns_hostname", "kxsim-host"},
      {"language", std::string(language)},
      {"secret", Hex(rnd.Bytes(32))},
      {"default_user", "Administrator"},
      {"os", {{"major", 10}, {"minor", 0}, {"build", 19045}, {"product_type", 3},
              {"product_name", "Windows Server 2022 Standard"}, {"csd", ""}}},
      {"boot_time", NowFiletime()},
      {"memory", {{"total", 8589934592LL}, {"available", 4294967296LL}}},
      {"product_uuid", RandomGuid()},
      {"adapters", json::array({json{{"name", "{" + RandomGuid() + "}"},
                                     {"description", "Simulated Ethernet Adapter"},
                                     {"type", 6},
                                     {"mac", "00-15-5D-01-02-03"},
                                     {"ipv4", json::array({"10.0.0.4"})},
                                     {"dhcp", json::object()},
                                     {"dhcp_delay_ms", 0}}})},
      {"wsc", {{"present", true}, {"health", {{"1", 0}, {"2", 0}, {"4", 0}, {"8", 0}}}}},
      {"bitlocker", {{"present", false}, {"status", 0}}},
      {"missing_dlls", json::array()},
  };

  // The machine SID is stored before any user is written, because the member SIDs below are built
  // from the same string.
  KX_TRY(SetMachineSid(st, machine));
  for (UserRec u : {SeedUser("Administrator", 500, 0x10201, "Built-in account for administering the computer/domain"),
                    SeedUser("Guest", 501, 0x10223, "Built-in account for guest access to the computer/domain"),
                    SeedUser("DefaultAccount", 503, 0x10223, "A user account managed by the system.")}) {
    // Each seeded account gets a random 12-byte password in hex that is written only to its SAM
    // record, plus its own random 16-byte salt.
    std::string pw = Hex(rnd.Bytes(12));
    u.pw_salt = Hex(rnd.Bytes(16));
    KX_TRY(PutUser(st, u));
    KX_TRY(WriteSamRecord(st, u.name, u.rid, pw));
  }
  struct SeedGroup {
    const char* sid;
    const char* member_rid;
    const char* comment;
  };
  for (const SeedGroup& g : {
           SeedGroup{"S-1-5-32-544", "500", "Administrators have complete and unrestricted access to the computer/domain"},
           SeedGroup{"S-1-5-32-545", nullptr, "Users are prevented from making accidental or intentional system-wide changes"},
           SeedGroup{"S-1-5-32-546", "501", "Guests have the same access as members of the Users group by default"},
           SeedGroup{"S-1-5-32-547", nullptr, "Power Users are included for backwards compatibility"},
           SeedGroup{"S-1-5-32-551", nullptr, "Backup Operators can override security restrictions for the sole purpose of backing up or restoring files"},
           SeedGroup{"S-1-5-32-555", nullptr, "Members in this group are granted the right to logon remotely"},
       }) {
    // The group name comes from BuiltinName for the chosen language, while the SID is the same in
    // every language.
    KX_TRY(AddGroupRec(st, GroupRec{BuiltinName(g.sid, language), g.sid, g.comment}));
    // Only Administrators and Guests get a member: the machine SID plus the RID, for example
    // machine + "-500" for Administrator.
    if (g.member_rid) KX_TRY(AddMemberRec(st, g.sid, machine + "-" + g.member_rid));
  }

  // The value types follow the registry's numbering: 1 for the strings, 4 for the RDP port number,
  // and 3 for the random 20-byte certificate blob.
  for (auto [path, name, type, data] : std::initializer_list<std::tuple<const char*, const char*, uint32_t, json>>{
           {"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", "ProductType", 1, "ServerNT"},
           {"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp", "PortNumber", 4, 3389},
           {"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations", "SelfSignedCertificate", 3,
            Hex(rnd.Bytes(20))},
           {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName", 1, "Windows Server 2022 Standard"},
           {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuild", 1, "19045"},
       })
    KX_TRY(RegSetValue(st, "HKLM", path, name, type, data));
  // These keys are created without values so that lookups under them find a key that already
  // exists.
  KX_TRY(RegCreateKey(st, "HKLM", "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application"));
  KX_TRY(RegCreateKey(st, "HKCU", "SOFTWARE"));

  // Sessions 0 and 1 start with no user; next_id 2 and next_pid 1000 are the numbers that the next
  // new session and the next new process receive.
  st.Doc("sessions") = json{
      {"next_id", 2},
      {"next_pid", 1000},
      {"sessions", json::array({
                       json{{"id", 0}, {"station", "Services"}, {"protocol", 0}, {"state", 4},
                            {"user", ""}, {"domain", ""}, {"logon", 0}, {"connect", 0},
                            {"disconnect", 0}, {"last_input", 0}},
                       json{{"id", 1}, {"station", "Console"}, {"protocol", 0}, {"state", 1},
                            {"user", ""}, {"domain", ""}, {"logon", 0}, {"connect", NowFiletime()},
                            {"disconnect", 0}, {"last_input", 0}},
                   })},
      {"processes", json::array({
                        json{{"pid", 4}, {"name", "System"}, {"sid", "S-1-5-18"}, {"session", 0}},
                        json{{"pid", 612}, {"name", "winlogon.exe"}, {"sid", "S-1-5-18"}, {"session", 1}},
                    })},
  };
  st.Doc("credentials") = json{{"creds", json::array()}};
  st.Doc("services") = json{{"services", json::object()}};
  return Ok();
}

}  // namespace internal
}  // namespace kx::winsim
