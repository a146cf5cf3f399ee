/*
 * Reads and changes the host's sessions and processes, both kept as JSON arrays in the "sessions"
 * document, always under the root lock taken by internal::Locked: queries take it for reading,
 * changes for writing. Enumerate, Query, Logoff, Processes, TerminateProcess and ProcessOwner
 * first pass through CheckFault, so a configured fault can delay or fail them; Add, SetState and
 * StartProcess never do. A field missing from a stored entry reads as zero or empty. The document
 * also holds the next_id and next_pid counters that Add and StartProcess advance.
 */
#include "lib/winsim/sessions.h"

#include <algorithm>

#include "lib/winsim/accounts.h"
#include "lib/winsim/codes.h"
#include "lib/winsim/store.h"

namespace kx::winsim {

using internal::json;
using internal::State;

namespace {

// Adds an empty array under `name` when it is absent, so callers can iterate or push without
// checking first.
json& List(State& st, const char* name) {
  json& doc = st.Doc("sessions");
  if (!doc.contains(name)) doc[name] = json::array();
  return doc[name];
}

// Each field falls back to zero or empty when absent, so an entry edited by hand with fields
// missing still converts.
Session ToSession(const json& j) {
  Session s;
  s.id = j.value("id", 0u);
  s.station = j.value("station", "");
  s.protocol = j.value("protocol", 0u);
  s.state = j.value("state", 0u);
  s.user = j.value("user", "");
  s.domain = j.value("domain", "");
  s.logon = j.value("logon", int64_t{0});
  s.connect = j.value("connect", int64_t{0});
  s.disconnect = j.value("disconnect", int64_t{0});
  s.last_input = j.value("last_input", int64_t{0});
  return s;
}

// The pointer aims into the array inside the document and stays valid only until that array is
// changed.
json* Find(State& st, uint32_t id) {
  for (auto& s : List(st, "sessions"))
    if (s.value("id", 0u) == id) return &s;
  return nullptr;
}

}  // namespace

// Entries are stored in insertion order, and Add can insert an explicit id below existing ones, so
// the result is sorted here.
Result<std::vector<Session>> Sessions::Enumerate() const {
  KX_TRY(internal::CheckFault(host_, "WTSEnumerateSessions"));
  std::vector<Session> out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    for (const auto& s : List(st, "sessions")) out.push_back(ToSession(s));
    return Ok();
  }));
  std::sort(out.begin(), out.end(), [](const Session& a, const Session& b) { return a.id < b.id; });
  return out;
}

Result<Session> Sessions::Query(uint32_t id) const {
  KX_TRY(internal::CheckFault(host_, "WTSQuerySessionInformation", std::to_string(id)));
  Session out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    json* s = Find(st, id);
    if (!s) return SysError(ERROR_CTX_WINSTATION_NOT_FOUND);
    out = ToSession(*s);
    return Ok();
  }));
  return out;
}

// The fault target is the decimal session id, so a fault can be aimed at a single session.
Result<void> Sessions::Logoff(uint32_t id) {
  KX_TRY(internal::CheckFault(host_, "WTSLogoffSession", std::to_string(id)));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    json* s = Find(st, id);
    if (!s) return SysError(ERROR_CTX_WINSTATION_NOT_FOUND);
    // The console session is never removed: it loses its user and logon time and goes back to
    // Connected.
    if (s->value("protocol", 0u) == WTS_PROTOCOL_CONSOLE) {
      (*s)["user"] = "";
      (*s)["domain"] = "";
      (*s)["logon"] = 0;
      (*s)["state"] = WTSConnected;
    } else {
      json& list = List(st, "sessions");
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const json& x) { return x.value("id", 0u) == id; }),
                 list.end());
    }
    // Processes in session 0 are never removed, whatever the session was.
    json& procs = List(st, "processes");
    procs.erase(std::remove_if(procs.begin(), procs.end(),
                               [&](const json& p) { return p.value("session", 0u) == id && id != 0; }),
                procs.end());
    return Ok();
  });
}

// Picking the id and inserting happen under one write lock, so two callers cannot take the same
// id.
Result<uint32_t> Sessions::Add(Session s) {
  uint32_t id = 0;
  KX_TRY(internal::Locked(host_, true, [&](State& st) -> Result<void> {
    json& doc = st.Doc("sessions");
    if (s.id == 0) {
      // Auto ids start at next_id (2 when unset) and skip taken ones: with next_id 2 and sessions
      // 2 and 3 present, the new id is 4.
      s.id = doc.value("next_id", 2u);
      while (Find(st, s.id)) ++s.id;
    } else if (Find(st, s.id)) {
      return SysError(ERROR_INVALID_PARAMETER);
    }
    // next_id only grows: an explicit id 10 raises it to 11, and the auto id 4 above leaves it at
    // 5.
    doc["next_id"] = std::max(doc.value("next_id", 2u), s.id + 1);
    int64_t now = internal::NowFiletime();
    if (!s.user.empty() && s.domain.empty()) s.domain = st.Doc("host").value("computer_name", "");
    if (!s.user.empty() && s.logon == 0) s.logon = now;
    // A disconnected session keeps a connect time of 0 unless one was given.
    if (s.connect == 0 && s.state != WTSDisconnected) s.connect = now;
    // For example, an RDP session with id 4 gets "RDP-Tcp#4"; any other protocol gets "Console".
    if (s.station.empty())
      s.station = s.protocol == WTS_PROTOCOL_RDP ? "RDP-Tcp#" + std::to_string(s.id) : "Console";
    List(st, "sessions").push_back(json{{"id", s.id}, {"station", s.station}, {"protocol", s.protocol},
                                        {"state", s.state}, {"user", s.user}, {"domain", s.domain},
                                        {"logon", s.logon}, {"connect", s.connect},
                                        {"disconnect", s.disconnect}, {"last_input", s.last_input}});
    id = s.id;
    return Ok();
  }));
  // Runs after the lock is released; its result is ignored.
  if (!s.user.empty()) (void)Accounts(host_).CreateProfile(s.user);  // not a local user: no profile
  return id;
}

Result<void> Sessions::SetState(uint32_t id, uint32_t state) {
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    json* s = Find(st, id);
    if (!s) return SysError(ERROR_CTX_WINSTATION_NOT_FOUND);
    (*s)["state"] = state;
    // Only these two states stamp a time; any other state changes the state field alone.
    if (state == WTSDisconnected) (*s)["disconnect"] = internal::NowFiletime();
    if (state == WTSActive) (*s)["connect"] = internal::NowFiletime();
    return Ok();
  });
}

Result<std::vector<Process>> Sessions::Processes() const {
  KX_TRY(internal::CheckFault(host_, "EnumProcesses"));
  std::vector<Process> out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    for (const auto& p : List(st, "processes"))
      out.push_back(Process{p.value("pid", 0u), p.value("name", ""), p.value("sid", ""), p.value("session", 0u)});
    return Ok();
  }));
  return out;
}

// The session id is not checked against the session list.
Result<uint32_t> Sessions::StartProcess(std::string_view name, std::string_view owner_sid, uint32_t session) {
  uint32_t pid = 0;
  KX_TRY(internal::Locked(host_, true, [&](State& st) -> Result<void> {
    json& doc = st.Doc("sessions");
    // Pids start at 1000 and step by 4: 1000, 1004, 1008, and so on.
    pid = doc.value("next_pid", 1000u);
    doc["next_pid"] = pid + 4;
    List(st, "processes").push_back(json{{"pid", pid}, {"name", name}, {"sid", owner_sid}, {"session", session}});
    return Ok();
  }));
  return pid;
}

Result<void> Sessions::TerminateProcess(uint32_t pid) {
  KX_TRY(internal::CheckFault(host_, "TerminateProcess", std::to_string(pid)));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    json& procs = List(st, "processes");
    // Only the first entry with this pid is removed.
    auto it = std::find_if(procs.begin(), procs.end(), [&](const json& p) { return p.value("pid", 0u) == pid; });
    if (it == procs.end()) return SysError(ERROR_INVALID_PARAMETER);
    procs.erase(it);
    return Ok();
  });
}

// The OpenProcess fault is checked before the pid is looked up; the two token faults are checked
// only once the pid was found.
Result<std::string> Sessions::ProcessOwner(uint32_t pid) const {
  std::string target = std::to_string(pid);
  KX_TRY(internal::CheckFault(host_, "OpenProcess", target));
  std::string sid;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    for (const auto& p : List(st, "processes"))
      if (p.value("pid", 0u) == pid) {
        sid = p.value("sid", "");
        return Ok();
      }
    return SysError(ERROR_INVALID_PARAMETER);
  }));
  KX_TRY(internal::CheckFault(host_, "OpenProcessToken", target));
  KX_TRY(internal::CheckFault(host_, "GetTokenInformation", target));
  return sid;
}

}  // namespace kx::winsim
