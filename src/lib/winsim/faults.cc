/*
 * Stores injected faults as an array in the host's "faults" document and reads the host's change
 * log file. Add and Clear take the root lock for writing and List takes it for reading; each works
 * only on the State that Locked passes in.
 */
#include "lib/winsim/faults.h"

#include <fstream>

#include "base/errorf.h"

#include "lib/winsim/store.h"

namespace kx::winsim {

using internal::json;
using internal::State;

Result<void> Faults::Add(const Fault& f) {
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    json& doc = st.Doc("faults");
    // The array is created on first use, so a fresh host starts with no faults and Add appends in
    // call order.
    if (!doc.contains("faults")) doc["faults"] = json::array();
    doc["faults"].push_back(json{{"op", f.op}, {"target", f.target}, {"code", f.code},
                                 {"count", f.count}, {"delay_ms", f.delay_ms}});
    return Ok();
  });
}

Result<void> Faults::Clear(const std::string& op) {
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    json& doc = st.Doc("faults");
    json kept = json::array();
    for (const auto& f : doc.value("faults", json::array()))
      if (!op.empty() && f.value("op", "") != op) kept.push_back(f);
    doc["faults"] = kept;
    return Ok();
  });
}

Result<std::vector<Fault>> Faults::List() const {
  std::vector<Fault> out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    for (const auto& f : st.Doc("faults").value("faults", json::array()))
      out.push_back(Fault{f.value("op", ""), f.value("target", ""), f.value("code", 0u),
                          f.value("count", int64_t{-1}), f.value("delay_ms", int64_t{0})});
    return Ok();
  }));
  return out;
}

Result<std::vector<std::string>> ChangeLog(const Host& host) {
  std::vector<std::string> out;
  std::filesystem::path path = host.root() / internal::kChangeLog;
  std::ifstream in(path);
  // A log that was never written gives an empty list; only a file that exists but cannot be opened
  // is an error.
  if (!in) {
    if (std::filesystem::exists(path)) return Errorf("winsim: read {}", path.string());
    return out;
  }
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace kx::winsim
