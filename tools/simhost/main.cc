// simhost: shows and seeds the simulated Windows host (KXSIM_ROOT or --root).
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <iostream>
#include <iterator>

#include "lib/winsim/accounts.h"
#include "lib/winsim/codes.h"
#include "lib/winsim/credentials.h"
#include "lib/winsim/eventlog.h"
#include "lib/winsim/facts.h"
#include "lib/winsim/faults.h"
#include "lib/winsim/registry.h"
#include "lib/winsim/security.h"
#include "lib/winsim/services.h"
#include "lib/winsim/sessions.h"

namespace {

using namespace kx;
using namespace kx::winsim;

// Prints the error to standard error and returns 1, which callers store in rc as the exit status.
// The numeric code is printed only when CodeOf does not give ERROR_INTERNAL_ERROR.
int Fail(const Error& err) {
  uint32_t code = CodeOf(err);
  if (code != ERROR_INTERNAL_ERROR)
    std::fprintf(stderr, "error: %s (code %u)\n", err.Message().c_str(), code);
  else
    std::fprintf(stderr, "error: %s\n", err.Message().c_str());
  return 1;
}

// Returns 0 on success, or prints the error and returns 1. Callbacks use it as `if ((rc =
// Check(x))) return;`, which records the status and stops at the first failed step.
template <typename T>
int Check(const Result<T>& r) {
  return r ? 0 : Fail(r.error());
}

// Each byte becomes two lowercase hex digits, so the bytes 0x0a 0xff give "0aff" and empty input
// gives an empty string.
std::string Hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Reads the text two digits at a time in base 16, so "0aff" gives the bytes 0x0a and 0xff. A
// trailing odd digit is dropped, so "abc" gives the single byte 0xab. std::stoi throws
// std::invalid_argument when a pair does not start with a hex digit.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Names the session states printed by the sessions listing; any state other than these three
// prints as "other".
const char* StateName(uint32_t s) {
  switch (s) {
    case WTSActive: return "active";
    case WTSConnected: return "connected";
    case WTSDisconnected: return "disconnected";
    default: return "other";
  }
}

// Names the service states printed by the services listing and by service show; any state other
// than these four prints as "other".
const char* ServiceStateName(uint32_t s) {
  switch (s) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "start-pending";
    case SERVICE_STOP_PENDING: return "stop-pending";
    case SERVICE_RUNNING: return "running";
    default: return "other";
  }
}

// "HKLM\path" -> root and path.
bool SplitKey(const std::string& full, uint32_t* root, std::string* path) {
  // The hive is the text before the first backslash and the path is everything after it.
  // "hklm\Software\X" gives HKEY_LOCAL_MACHINE and "Software\X"; a bare "HKCU" gives an empty
  // path. The hive is upper-cased first, so case does not matter. For an unknown hive it returns
  // false with *path already set and *root left alone.
  auto pos = full.find('\\');
  std::string hive = full.substr(0, pos);
  *path = pos == std::string::npos ? "" : full.substr(pos + 1);
  for (char& c : hive) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (hive == "HKLM" || hive == "HKEY_LOCAL_MACHINE") *root = HKEY_LOCAL_MACHINE;
  else if (hive == "HKCU" || hive == "HKEY_CURRENT_USER") *root = HKEY_CURRENT_USER;
  else return false;
  return true;
}

// Renders a value as its type name and contents. Integer types go through Integer(), binary data
// goes through Hex, and any other type prints its numeric type followed by the data in hex.
std::string ValueText(const RegValue& v) {
  switch (v.type) {
    case REG_SZ: return "REG_SZ " + v.data;
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ " + v.data;
    case REG_DWORD: return fmt::format("REG_DWORD {}", v.Integer());
    case REG_QWORD: return fmt::format("REG_QWORD {}", v.Integer());
    case REG_BINARY: return "REG_BINARY " + Hex(v.data);
    default: return fmt::format("type {} {}", v.type, Hex(v.data));
  }
}

// The "disabled" line is derived only from the UF_ACCOUNTDISABLE bit of the flag word, which is
// also printed raw above it.
void PrintUser(const User& u) {
  fmt::print("name: {}\nfull name: {}\nrid: {}\nsid: {}\nflags: {}\ndisabled: {}\ncomment: {}\nuser comment: {}\n", u.name,
             u.full_name, u.rid, u.sid, u.flags, (u.flags & UF_ACCOUNTDISABLE) ? "yes" : "no", u.comment, u.usr_comment);
}

// The command line: every option's storage lives here, as long as the
// parse that fills it and the callbacks that read it.
class Simhost {
 public:
  // Exactly one top-level subcommand is required. Every callback captures this object by
  // reference, so it must outlive the parse; main keeps it on the stack for that reason. --root
  // belongs to the top-level app, so it is filled before any subcommand callback runs.
  Simhost() {
    app.require_subcommand(1);
    app.add_option("--root", root, "state root (default: $KXSIM_ROOT)");

    addHostCommands();
    addUserCommands();
    addGroupCommands();
    addSessionCommands();
    addRegistryCommands();
    addServiceCommands();
    addFactsCommands();
    addFaultCommands();
  }

  // Handed to CLI11_PARSE in main. The callbacks run during that parse.
  CLI::App& App() { return app; }
  // The status left by the callback that ran; it stays 0 when no step failed.
  int Rc() const { return rc; }

 private:
  // Builds a fresh Host on every call, after parsing has filled root. With no --root it falls back
  // to Host::Current(), which the option's help ties to $KXSIM_ROOT.
  Host host() const { return root.empty() ? Host::Current() : Host(root); }
  // Changes the facts with `fn` and stores them.
  void edit(const std::function<void(HostFacts&)>& fn) {
    Facts fs(host());
    auto f = fs.Get();
    if ((rc = Check(f))) return;
    fn(*f);
    rc = Check(fs.Set(*f));
  }

  // The --language value defaults to "en". It is passed to Reset unchecked, so acceptance of
  // anything besides en and fr depends on Reset.
  void addHostCommands() {
    auto* reset = app.add_subcommand("reset", "start over with a fresh default host");
    reset->add_option("--language", language, "built-in names: en or fr");
    reset->callback([&] { rc = Check(host().Reset(language)); });
    app.add_subcommand("root", "print the state root")->callback([&] { fmt::print("{}\n", host().root().string()); });
  }

  void addUserCommands() {
    // One user per line, tab-separated: name, rid, flag word, SID.
    app.add_subcommand("users", "list users")->callback([&] {
      auto users = Accounts(host()).ListUsers();
      if ((rc = Check(users))) return;
      for (const auto& u : *users) fmt::print("{}\t{}\t{}\t{}\n", u.name, u.rid, u.flags, u.sid);
    });
    auto* user = app.add_subcommand("user", "one user");
    // Exactly one of show/add/del/flags/password/check-password/profile must follow "user". That
    // is why they can all share the name, password and flags fields.
    user->require_subcommand(1);
    auto* ushow = user->add_subcommand("show", "show a user");
    ushow->add_option("name", name)->required();
    // A failed group lookup is silently skipped: the user is still printed and rc stays 0.
    ushow->callback([&] {
      auto u = Accounts(host()).GetUser(name);
      if ((rc = Check(u))) return;
      PrintUser(*u);
      auto groups = Accounts(host()).GetUserLocalGroups(name);
      if (groups) for (const auto& g : *groups) fmt::print("group: {}\n", g);
    });
    auto* uadd = user->add_subcommand("add", "add a user");
    uadd->add_option("name", name)->required();
    uadd->add_option("--password", password);
    // This value is used when --flags is absent. The flags field is shared with "user flags",
    // where it is a required positional instead.
    uadd->add_option("--flags", flags, "flag word (default 66113, enabled)")->default_val(66113);
    uadd->add_option("--comment", comment);
    uadd->add_option("--user-comment", user_comment, "the user comment (the agent marks its accounts there)");
    uadd->add_option("--full-name", full_name);
    uadd->callback([&] {
      // AddUser gets a designated-initializer record; any fields not named here take the record
      // type's own defaults.
      rc = Check(Accounts(host()).AddUser({.name = name, .password = password, .flags = flags, .comment = comment,
                                           .usr_comment = user_comment, .full_name = full_name}));
    });
    auto* udel = user->add_subcommand("del", "delete a user");
    udel->add_option("name", name)->required();
    udel->callback([&] { rc = Check(Accounts(host()).DeleteUser(name)); });
    auto* uflags = user->add_subcommand("flags", "set the flag word");
    uflags->add_option("name", name)->required();
    uflags->add_option("flags", flags)->required();
    uflags->callback([&] { rc = Check(Accounts(host()).SetFlags(name, flags)); });
    auto* upw = user->add_subcommand("password", "set the password");
    upw->add_option("name", name)->required();
    upw->add_option("password", password)->required();
    upw->callback([&] { rc = Check(Accounts(host()).SetPassword(name, password)); });
    auto* ucheck = user->add_subcommand("check-password", "exit 0 when the password on standard input is the user's");
    ucheck->add_option("name", name)->required();
    // The exit status depends only on CheckPassword: on failure the message goes to stderr with a
    // "simhost:" prefix and rc is set to 1, bypassing Fail, so no numeric code is printed.
    ucheck->callback([&] {
      // Read from standard input so the password shows in no process list;
      // one trailing line break is not part of it.
      std::string pw((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
      // At most one "\n" and then one "\r" are stripped, so "pw\r\n" becomes "pw" while "pw\n\n"
      // keeps "pw\n".
      if (pw.ends_with('\n')) pw.pop_back();
      if (pw.ends_with('\r')) pw.pop_back();
      auto st = Accounts(host()).CheckPassword(name, pw);
      // Zeroes the copy of the password held in pw once the check has used it.
      std::fill(pw.begin(), pw.end(), '\0');
      if (!st) {
        fmt::print(stderr, "simhost: {}\n", st.error().Message());
        rc = 1;
      }
    });
    auto* uprof = user->add_subcommand("profile", "create the user's profile directory");
    uprof->add_option("name", name)->required();
    // After the profile is created, the user is looked up again so the printed path can be derived
    // from the user's SID through ProfileDir.
    uprof->callback([&] {
      Accounts acc(host());
      if ((rc = Check(acc.CreateProfile(name)))) return;
      fmt::print("{}\n", acc.ProfileDir(acc.GetUser(name)->sid)->string());
    });
  }

  void addGroupCommands() {
    // One group per line: name, SID and member count.
    app.add_subcommand("groups", "list local groups")->callback([&] {
      auto groups = Accounts(host()).ListGroups();
      if ((rc = Check(groups))) return;
      for (const auto& g : *groups) fmt::print("{}\t{}\t{} members\n", g.name, g.sid, g.members.size());
    });
    auto* grp = app.add_subcommand("group", "one local group");
    grp->require_subcommand(1);
    auto* gshow = grp->add_subcommand("show", "show a group and its members");
    gshow->add_option("name", name)->required();
    // Each member SID is resolved with LookupSid and printed as domain\name, or "?" if the lookup
    // fails. The SID is always printed as well.
    gshow->callback([&] {
      Accounts acc(host());
      auto g = acc.GetGroup(name);
      if ((rc = Check(g))) return;
      fmt::print("name: {}\nsid: {}\ncomment: {}\n", g->name, g->sid, g->comment);
      for (const auto& m : g->members) {
        auto who = acc.LookupSid(m);
        fmt::print("member: {}\t{}\n", who ? who->domain + "\\" + who->name : "?", m);
      }
    });
    auto* gadd = grp->add_subcommand("add", "add a group");
    gadd->add_option("name", name)->required();
    gadd->add_option("--comment", comment);
    gadd->callback([&] { rc = Check(Accounts(host()).AddGroup(name, comment)); });
    auto* gdel = grp->add_subcommand("del", "delete a group");
    gdel->add_option("name", name)->required();
    gdel->callback([&] { rc = Check(Accounts(host()).DeleteGroup(name)); });
    // The group comes first and the user second; the user name goes into the shared name field.
    auto* gam = grp->add_subcommand("add-member", "add a user to a group");
    gam->add_option("group", group)->required();
    gam->add_option("user", name)->required();
    gam->callback([&] { rc = Check(Accounts(host()).AddMember(group, name)); });
    auto* gdm = grp->add_subcommand("del-member", "remove a user from a group");
    gdm->add_option("group", group)->required();
    gdm->add_option("user", name)->required();
    gdm->callback([&] { rc = Check(Accounts(host()).DeleteMember(group, name)); });
  }

  void addSessionCommands() {
    // The protocol column shows WTS_PROTOCOL_RDP as "rdp", 0 as "console" and anything else as
    // "other". The user column shows "-" for sessions with no user.
    app.add_subcommand("sessions", "list sessions")->callback([&] {
      auto list = Sessions(host()).Enumerate();
      if ((rc = Check(list))) return;
      for (const auto& s : *list)
        fmt::print("{}\t{}\t{}\t{}\t{}\n", s.id, s.station, s.protocol == WTS_PROTOCOL_RDP ? "rdp" : s.protocol == 0 ? "console" : "other",
                   StateName(s.state), s.user.empty() ? "-" : s.domain + "\\" + s.user);
    });
    auto* sess = app.add_subcommand("session", "one session");
    sess->require_subcommand(1);
    auto* sadd = sess->add_subcommand("add", "log a user on (prints the session id)");
    sadd->add_option("--user", name);
    sadd->add_option("--protocol", protocol, "rdp or console")->check(CLI::IsMember({"rdp", "console"}));
    sadd->add_option("--state", state, "active or disconnected")->check(CLI::IsMember({"active", "disconnected"}));
    sadd->add_option("--id", id);
    sadd->add_option("--station", station);
    // Options that are omitted keep the member defaults: protocol "rdp", state "active", id 0, an
    // empty station and an empty user. The printed number is whatever Add returns.
    sadd->callback([&] {
      Session s{.id = id, .station = station, .protocol = protocol == "rdp" ? WTS_PROTOCOL_RDP : WTS_PROTOCOL_CONSOLE,
                .state = state == "active" ? WTSActive : WTSDisconnected, .user = name};
      auto r = Sessions(host()).Add(s);
      if ((rc = Check(r))) return;
      fmt::print("{}\n", *r);
    });
    auto* soff = sess->add_subcommand("logoff", "log a session off");
    soff->add_option("id", id)->required();
    soff->callback([&] { rc = Check(Sessions(host()).Logoff(id)); });
    auto* sstate = sess->add_subcommand("state", "set a session's state");
    sstate->add_option("id", id)->required();
    sstate->add_option("state", state)->required()->check(CLI::IsMember({"active", "disconnected"}));
    // The CLI11 IsMember check limits state to these two words, so any value other than "active"
    // here means disconnected.
    sstate->callback([&] { rc = Check(Sessions(host()).SetState(id, state == "active" ? WTSActive : WTSDisconnected)); });
    app.add_subcommand("processes", "list processes")->callback([&] {
      auto list = Sessions(host()).Processes();
      if ((rc = Check(list))) return;
      for (const auto& p : *list) fmt::print("{}\t{}\t{}\t{}\n", p.pid, p.session, p.sid, p.name);
    });
    auto* proc = app.add_subcommand("process", "one process");
    proc->require_subcommand(1);
    auto* padd = proc->add_subcommand("add", "start a process (prints its pid)");
    padd->add_option("name", value_text)->required();
    padd->add_option("--user", name)->required();
    padd->add_option("--session", id);
    // The user name is resolved to a SID first, and a failed lookup stops the command before
    // StartProcess. The process name is carried in value_text, and the session defaults to id's
    // initial 0.
    padd->callback([&] {
      auto sid = Accounts(host()).LookupName(name);
      if ((rc = Check(sid))) return;
      auto r = Sessions(host()).StartProcess(value_text, *sid, id);
      if ((rc = Check(r))) return;
      fmt::print("{}\n", *r);
    });
    auto* pkill = proc->add_subcommand("kill", "terminate a process");
    pkill->add_option("pid", pid)->required();
    pkill->callback([&] { rc = Check(Sessions(host()).TerminateProcess(pid)); });
  }

  // Each reg callback splits the key with SplitKey. A hive other than HKLM or HKCU fails with
  // ERROR_INVALID_PARAMETER, and Fail prints that code.
  void addRegistryCommands() {
    auto* reg = app.add_subcommand("reg", "registry");
    reg->require_subcommand(1);
    auto* rget = reg->add_subcommand("get", "read a value");
    rget->add_option("key", key, "HKLM\\path or HKCU\\path")->required();
    // When omitted, vname stays empty, which the help text treats as the key's default value.
    rget->add_option("name", vname, "value name (omit for the default value)");
    rget->callback([&] {
      uint32_t r;
      std::string path;
      if (!SplitKey(key, &r, &path)) { rc = Fail(SysError(ERROR_INVALID_PARAMETER)); return; }
      auto v = Registry(host()).GetValue(r, path, vname);
      if ((rc = Check(v))) return;
      fmt::print("{}\n", ValueText(*v));
    });
    auto* rset = reg->add_subcommand("set", "write a value");
    rset->add_option("key", key)->required();
    rset->add_option("name", vname)->required();
    rset->add_option("value", value_text)->required();
    rset->add_option("--type", type, "sz, expand_sz, binary (hex), dword, qword")
        ->check(CLI::IsMember({"sz", "expand_sz", "binary", "dword", "qword"}));
    rset->callback([&] {
      uint32_t r;
      std::string path;
      if (!SplitKey(key, &r, &path)) { rc = Fail(SysError(ERROR_INVALID_PARAMETER)); return; }
      // Picks the constructor from --type, which defaults to "sz". "binary" decodes the value
      // through Unhex, so "0aff" stores two bytes. "dword" and "qword" parse decimal text, and
      // std::stoul or std::stoull throws on text that does not start with a number.
      RegValue v = type == "sz" ? RegValue::String(value_text)
                   : type == "expand_sz" ? RegValue::ExpandString(value_text)
                   : type == "binary" ? RegValue::Binary(Unhex(value_text))
                   : type == "dword" ? RegValue::DWord(static_cast<uint32_t>(std::stoul(value_text)))
                                     : RegValue::QWord(std::stoull(value_text));
      rc = Check(Registry(host()).SetValue(r, path, vname, v));
    });
    auto* rlist = reg->add_subcommand("list", "list a key's subkeys and values");
    rlist->add_option("key", key)->required();
    rlist->callback([&] {
      uint32_t r;
      std::string path;
      if (!SplitKey(key, &r, &path)) { rc = Fail(SysError(ERROR_INVALID_PARAMETER)); return; }
      Registry rg(host());
      auto subs = rg.SubKeys(r, path);
      if ((rc = Check(subs))) return;
      // Subkeys print with a trailing backslash to tell them apart from values. Values are listed
      // only after the subkey listing succeeds.
      for (const auto& s : *subs) fmt::print("{}\\\n", s);
      auto values = rg.Values(r, path);
      if ((rc = Check(values))) return;
      // The default value has an empty name and is printed as "(default)".
      for (const auto& [n, v] : *values) fmt::print("{}\t{}\n", n.empty() ? "(default)" : n, ValueText(v));
    });
    // Kept as a member so the callback can ask whether the name positional was given at all. `reg
    // del KEY` deletes the key, while `reg del KEY ""` deletes the default value.
    rdel = reg->add_subcommand("del", "delete a key (with no value name) or a value");
    rdel->add_option("key", key)->required();
    rdel->add_option("name", vname);
    rdel->callback([&] {
      uint32_t r;
      std::string path;
      if (!SplitKey(key, &r, &path)) { rc = Fail(SysError(ERROR_INVALID_PARAMETER)); return; }
      rc = Check(rdel->count("name") ? Registry(host()).DeleteValue(r, path, vname) : Registry(host()).DeleteKey(r, path));
    });
    auto* rdeny = reg->add_subcommand("deny", "make a key refuse access");
    rdeny->add_option("key", key)->required();
    rdeny->add_flag("--off", off, "allow access again");
    rdeny->callback([&] {
      uint32_t r;
      std::string path;
      if (!SplitKey(key, &r, &path)) { rc = Fail(SysError(ERROR_INVALID_PARAMETER)); return; }
      // Without --off the key is set to deny access; with --off access is allowed again.
      rc = Check(Registry(host()).SetDenied(r, path, !off));
    });
  }

  void addServiceCommands() {
    app.add_subcommand("events", "read the Application event log")->callback([&] {
      auto events = EventLog(host()).Read();
      if ((rc = Check(events))) return;
      // Only error and warning types get their own names; every other type prints as
      // "Information".
      for (const auto& e : *events)
        fmt::print("{}\t{}\t{}\t{}\t{}\n", e.time,
                   e.type == EVENTLOG_ERROR_TYPE ? "Error" : e.type == EVENTLOG_WARNING_TYPE ? "Warning" : "Information",
                   e.source, e.id, e.text);
    });
    app.add_subcommand("services", "list services")->callback([&] {
      ServiceManager scm(host());
      auto list = scm.List();
      if ((rc = Check(list))) return;
      // Each listed service is queried separately, and "?" stands in for the state when its Query
      // fails.
      for (const auto& s : *list) {
        auto st = scm.Query(s.name);
        fmt::print("{}\t{}\t{}\t{}\n", s.name, st ? ServiceStateName(st->state) : "?", s.display_name, s.binary_path);
      }
    });
    auto* svc = app.add_subcommand("service", "one service");
    svc->require_subcommand(1);
    auto* svshow = svc->add_subcommand("show", "show a service");
    svshow->add_option("name", name)->required();
    // Only Open has to succeed. When Query or GetFailureActions fails, its section is left out and
    // rc stays 0.
    svshow->callback([&] {
      ServiceManager scm(host());
      auto c = scm.Open(name);
      if ((rc = Check(c))) return;
      auto st = scm.Query(name);
      auto fa = scm.GetFailureActions(name);
      fmt::print("name: {}\ndisplay name: {}\nbinary path: {}\nstart type: {}\n", c->name, c->display_name, c->binary_path,
                 c->start_type);
      if (st) fmt::print("state: {} ({})\naccepts: {}\npid: {}\nexit code: {}\nservice exit code: {}\n", st->state,
                         ServiceStateName(st->state), st->accepts, st->pid, st->win32_exit_code, st->service_exit_code);
      if (fa) {
        fmt::print("failure reset period: {}\n", fa->reset_period);
        for (const auto& a : fa->actions) fmt::print("failure action: type {} delay {} ms\n", a.type, a.delay_ms);
      }
      fmt::print("log: {}\n", scm.LogPath(name));
    });
    auto* svconfig = svc->add_subcommand("config", "change a service's configuration");
    svconfig->add_option("name", name)->required();
    svconfig->add_option("--binary-path", binary_path, "the command line the service manager starts")->required();
    svconfig->callback([&] { rc = Check(ServiceManager(host()).ChangeBinaryPath(name, binary_path)); });
    // Prints the size of each credential blob, never its contents.
    app.add_subcommand("creds", "list the current account's stored credentials")->callback([&] {
      auto list = Credentials(host()).List();
      if ((rc = Check(list))) return;
      for (const auto& c : *list) fmt::print("{}\ttype {}\tpersist {}\tuser {}\t{} bytes\n", c.target, c.type, c.persist, c.user, c.blob.size());
    });
  }

  void addFactsCommands() {
    // Stored as a member so the callback can see whether a nested subcommand was given. Plain
    // `facts` prints the facts, while `facts version ...` and the other setters only edit them.
    facts = app.add_subcommand("facts", "host facts");
    facts->callback([&] {
      if (!facts->get_subcommands().empty()) return;
      auto f = Facts(host()).Get();
      if ((rc = Check(f))) return;
      fmt::print("computer name: {}\nos: {}.{}.{} product type {}\nproduct uuid: {}\nmemory: {} total, {} available\n",
                 f->computer_name, f->os.major, f->os.minor, f->os.build, f->os.product_type, f->product_uuid,
                 f->memory_total, f->memory_available);
      fmt::print("security center: {}\n", f->wsc_present ? "present" : "absent");
      for (const auto& [p, h] : f->wsc_health) fmt::print("  provider {}: health {}\n", p, h);
      fmt::print("support library: {} (BitLocker status {})\n", f->support_library_present ? "present" : "absent",
                 f->bitlocker_status);
      for (const auto& a : f->adapters) {
        fmt::print("adapter {} type {} delay {} ms{}\n", a.name, a.type, a.dhcp_delay_ms, a.dhcp_fails ? " failing" : "");
        for (const auto& [o, v] : a.dhcp) fmt::print("  dhcp option {}: {}\n", o, Hex(v));
      }
    });
    auto* fver = facts->add_subcommand("version", "set the OS version (major.minor.build)");
    fver->add_option("version", value_text)->required();
    fver->callback([&] {
      unsigned a = 0, b = 0, c = 0;
      // All three numbers are required. "10.0.19045" sets major 10, minor 0 and build 19045, while
      // "10.0" fails with ERROR_INVALID_PARAMETER before anything is stored.
      if (std::sscanf(value_text.c_str(), "%u.%u.%u", &a, &b, &c) != 3) { rc = Fail(SysError(ERROR_INVALID_PARAMETER)); return; }
      // The comma operator lets the three assignments share one statement.
      edit([&](HostFacts& f) { f.os.major = a, f.os.minor = b, f.os.build = c; });
    });
    auto* fname = facts->add_subcommand("computer-name", "set the computer name");
    fname->add_option("name", name)->required();
    fname->callback([&] { edit([&](HostFacts& f) { f.computer_name = name; }); });
    fad = facts->add_subcommand("adapter", "add or change an adapter");
    fad->add_option("name", name)->required();
    fad->add_option("--dhcp", dhcp, "OPTION=HEX answers");
    fad->add_option("--delay-ms", delay_ms);
    fad->add_option("--type", iftype);
    fad->add_flag("--failing", failing);
    // The last adapter with a matching name is the one changed; if none matches, one is appended
    // with --type or its member default. Existing adapters change type only when --type was given.
    // A delay of -1 leaves the delay unchanged. The failing state is always rewritten, so omitting
    // --failing clears it. Each "OPTION=HEX" entry replaces one DHCP option, so "15=0aff" stores
    // bytes 0x0a 0xff as option 15. Entries without "=" are skipped, and options not named keep
    // their old answers.
    fad->callback([&] {
      edit([&](HostFacts& f) {
        Adapter* a = nullptr;
        for (auto& x : f.adapters) if (x.name == name) a = &x;
        if (!a) { f.adapters.push_back({.name = name, .type = iftype}); a = &f.adapters.back(); }
        if (fad->count("--type")) a->type = iftype;
        if (delay_ms >= 0) a->dhcp_delay_ms = delay_ms;
        a->dhcp_fails = failing;
        for (const auto& d : dhcp) {
          auto eq = d.find('=');
          if (eq != std::string::npos) a->dhcp[static_cast<uint32_t>(std::stoul(d.substr(0, eq)))] = Unhex(d.substr(eq + 1));
        }
      });
    });
    auto* fwsc = facts->add_subcommand("security-center", "Security Center: --absent, or provider=health pairs");
    fwsc->add_flag("--absent", absent);
    fwsc->add_option("health", health, "PROVIDER=HEALTH (providers 1, 2, 4, 8)");
    // Presence is set on every call, so omitting --absent marks Security Center present. A
    // "PROVIDER=HEALTH" pair such as "2=0" sets provider 2's health to 0. Pairs without "=" are
    // skipped, and providers not named keep their old health.
    fwsc->callback([&] {
      edit([&](HostFacts& f) {
        f.wsc_present = !absent;
        for (const auto& h : health) {
          auto eq = h.find('=');
          if (eq != std::string::npos) f.wsc_health[static_cast<uint32_t>(std::stoul(h.substr(0, eq)))] = static_cast<uint32_t>(std::stoul(h.substr(eq + 1)));
        }
      });
    });
    auto* fbl = facts->add_subcommand("support-library", "the maker's support library and its BitLocker status");
    fbl->add_flag("--absent", absent);
    fbl->add_option("--bitlocker-status", bl_status);
    // Both fields are written on every call, so omitting --bitlocker-status stores bl_status's
    // initial 0.
    fbl->callback([&] { edit([&](HostFacts& f) { f.support_library_present = !absent; f.bitlocker_status = bl_status; }); });
  }

  // The options write straight into the spec member, so any field left out keeps the value Fault's
  // own initializers give it.
  void addFaultCommands() {
    auto* fault = app.add_subcommand("fault", "inject faults");
    fault->require_subcommand(1);
    auto* fadd = fault->add_subcommand("add", "make an operation fail or slow down");
    fadd->add_option("op", spec.op, "operation, e.g. NetUserAdd, NetUserSetInfo, WTSLogoffSession")->required();
    fadd->add_option("--code", spec.code, "Windows code to fail with");
    fadd->add_option("--count", spec.count, "calls it hits (-1: always)");
    fadd->add_option("--delay-ms", spec.delay_ms);
    fadd->add_option("--target", spec.target, "only this user, session id, key...");
    fadd->callback([&] { rc = Check(Faults(host()).Add(spec)); });
    auto* fclear = fault->add_subcommand("clear", "remove faults (of one operation)");
    fclear->add_option("op", spec.op);
    // Clear receives spec.op, which is empty when the op positional is omitted.
    fclear->callback([&] { rc = Check(Faults(host()).Clear(spec.op)); });
    fault->add_subcommand("list", "list faults")->callback([&] {
      auto list = Faults(host()).List();
      if ((rc = Check(list))) return;
      for (const auto& f : *list)
        fmt::print("{}\ttarget={}\tcode={}\tcount={}\tdelay_ms={}\n", f.op, f.target.empty() ? "*" : f.target, f.code, f.count, f.delay_ms);
    });

    // Prints each line returned by ChangeLog unchanged.
    app.add_subcommand("changes", "list the calls that changed accounts, groups, sessions or processes")->callback([&] {
      auto list = ChangeLog(host());
      if ((rc = Check(list))) return;
      for (const auto& line : *list) fmt::print("{}\n", line);
    });
  }


  // Declared first so that it is built before the option storage below.
  CLI::App app{"simhost: show and seed the simulated Windows host"};
  std::string root;
  int rc = 0;
  std::string language = "en";
  // Shared by many subcommands. This works because each level requires exactly one subcommand, so
  // only one branch's options are ever parsed.
  std::string name, password, comment, user_comment, group, value_text, full_name;
  uint32_t flags = 0;
  std::string protocol = "rdp", state = "active", station;
  uint32_t id = 0, pid = 0;
  std::string key, vname, type = "sz";
  bool off = false;
  // Kept so the "reg del" callback can call count("name").
  CLI::App* rdel = nullptr;
  std::string binary_path;
  // Kept so the facts callback can see whether one of its subcommands was given.
  CLI::App* facts = nullptr;
  // Kept so the adapter callback can tell whether --type was given.
  CLI::App* fad = nullptr;
  std::vector<std::string> dhcp;
  // -1 is the sentinel meaning "--delay-ms not given", which leaves an adapter's DHCP delay
  // unchanged.
  int64_t delay_ms = -1;
  // Used as the type of an adapter newly created by "facts adapter".
  uint32_t iftype = IF_TYPE_ETHERNET_CSMACD;
  bool failing = false;
  bool absent = false;
  std::vector<std::string> health;
  uint32_t bl_status = 0;
  Fault spec;
};

}  // namespace

// The parse runs the chosen subcommand's callback. CLI11_PARSE returns from main early, with
// CLI11's own exit status, on --help or a parse error; otherwise the callback's rc becomes the
// exit status.
int main(int argc, char** argv) {
  Simhost cli;
  CLI::App& app = cli.App();
  CLI11_PARSE(app, argc, argv);
  return cli.Rc();
}
