/*
 * Builds decision matrices that map each combination of dimension values to one action, and looks
 * actions up. New stores the counts and rows, then precompute turns each row's combination into a
 * key string through KeyString, with dimension names in byte order, and files rows by key. Compute
 * checks an input against the counts and builds its key the same way. keys_ and matcher_ are
 * filled only by precompute, so Compute relies on a matrix made by New.
 */
#include "osedit/nstate/nstate.h"

#include <fmt/format.h>

#include "base/errorf.h"

namespace kx::osedit::nstate {
namespace {

// A row in its default printed form: {map[name:2 status:1] 3}.
std::string RowText(const H& h) {
  std::string s = "{map[";
  bool first = true;
  for (const auto& [name, v] : h.Match) {
    fmt::format_to(std::back_inserter(s), "{}{}:{}", first ? "" : " ", name, v);
    first = false;
  }
  // The doubled brace is fmt's escape for a literal closing brace after the action.
  fmt::format_to(std::back_inserter(s), "] {}}}", h.Action);
  return s;
}

}  // namespace

Result<std::string> KeyString(const States& states, const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    auto it = states.find(name);
    // Entries of `states` whose names are not in `names` are ignored. Compute checks for them
    // separately.
    if (it == states.end()) return Errorf("nstate: state key '{}' not found in input", name);
    fmt::format_to(std::back_inserter(out), "{}={};", name, it->second);
  }
  return out;
}

Result<void> Matrix::precompute() {
  keys_.clear();
  for (const auto& [name, count] : t_) keys_.push_back(name);  // std::map: byte order
  matcher_.clear();
  for (size_t i = 0; i < h_.size(); ++i) {
    // Only the names in keys_ go into the key. A row missing any of them fails here with
    // KeyString's error.
    KX_ASSIGN_OR_RETURN(std::string key, KeyString(h_[i].Match, keys_));
    // try_emplace keeps the first row's index, so the error names the earlier row and then the
    // later one, printing the later row.
    auto [it, fresh] = matcher_.try_emplace(key, i);
    if (!fresh) {
      return Errorf("nstate: duplicate match: {}, matcher {} == {} = {}", key, it->second, i,
                    RowText(h_[i]));
    }
  }
  return Ok();
}

Result<Matrix> New(Types t, std::vector<H> h) {
  Matrix m;
  m.t_ = std::move(t);
  m.h_ = std::move(h);
  // A failed precompute drops the matrix, so New returns no Matrix that has duplicate or
  // incomplete rows.
  KX_TRY(m.precompute());
  return m;
}

Result<Matrix> NewByAction(Types t, const std::map<Action, std::vector<States>>& by_action) {
  std::vector<H> rows;
  for (const auto& [action, combos] : by_action) {
    // Rows come out grouped by ascending action. For example, g=0 under action 1 becomes row 0,
    // and under action 2 after g=1 it becomes row 2.
    for (const auto& match : combos) rows.push_back(H{match, action});
  }
  return New(std::move(t), std::move(rows));
}

Result<Action> Matrix::Compute(const States& input) const {
  // Unknown names and out-of-range values are rejected first, then dimensions the input leaves
  // out.
  for (const auto& [name, value] : input) {
    auto it = t_.find(name);
    if (it == t_.end()) return Errorf("nstate: invalid input state {}={}: type not known", name, value);
    // `>=` rather than "above count - 1", which would wrap for a count of 0.
    if (value >= it->second) {
      return Errorf("nstate: invalid input state {}={}: value is over count", name, value);
    }
  }
  for (const auto& [name, count] : t_) {
    if (!input.contains(name)) return Errorf("nstate: invalid input state {}: missing type", name);
  }
  // After validation the key covers exactly the input's entries, so a lookup miss means no row
  // listed this combination.
  KX_ASSIGN_OR_RETURN(std::string key, KeyString(input, keys_));
  auto it = matcher_.find(key);
  if (it == matcher_.end()) return Errorf("nstate: handler missing for state: {}", key);
  return h_[it->second].Action;
}

}  // namespace kx::osedit::nstate
