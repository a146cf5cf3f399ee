// Decision matrices: every combination of a few small state dimensions maps
// to exactly one action; a combination no row covers is an error, never a
// silent default. A built matrix never changes and may be read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace kx::osedit::nstate {

using State = uint64_t;   // one dimension's value, counted from 0
using Action = uint64_t;  // an action code
using Types = std::map<std::string, uint64_t>;  // dimension -> number of values
using States = std::map<std::string, State>;    // one combination

// One row.
struct H {
  States Match;
  nstate::Action Action = 0;
};

// "name=2;revoke_sessions=1;status=2;" for the names in the order given; a
// name absent from `states` fails.
Result<std::string> KeyString(const States& states, const std::vector<std::string>& names);

class Matrix {
 public:
  // The action of the row matching `input`, which must give every dimension
  // a value below its count and name no other dimension.
  Result<nstate::Action> Compute(const States& input) const;

 private:
  friend Result<Matrix> New(Types t, std::vector<H> h);
  Result<void> precompute();

  Types t_;
  std::vector<H> h_;
  std::vector<std::string> keys_;                    // names of t_, byte order
  std::unordered_map<std::string, size_t> matcher_;  // key string -> index into h_
};

// Files every row under its key string; two rows with one combination fail.
// Rows need not cover every combination: Compute reports a missing one.
Result<Matrix> New(Types t, std::vector<H> h);
// One row per combination listed under each action.
Result<Matrix> NewByAction(Types t, const std::map<Action, std::vector<States>>& by_action);

}  // namespace kx::osedit::nstate
