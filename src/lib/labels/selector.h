// Label selectors: "key=value,key in (a,b),!key,key>3". A selector is a
// conjunction of requirements; a label counts as present when its value is
// not empty.
//
//   KX_ASSIGN_OR_RETURN(labels::Selector sel, labels::Parse("env in (a,b)"));
//   if (sel.Matches(record)) ...
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kx::labels {

enum class Operator { kEquals, kDoubleEquals, kNotEquals, kIn, kNotIn, kExists, kDoesNotExist, kGreaterThan, kLessThan };

// What a selector is matched against.
class Labels {
 public:
  virtual ~Labels() = default;
  virtual bool Has(const std::string& key) const = 0;
  virtual std::string Get(const std::string& key) const = 0;
};

// A plain map of labels; an empty value is not present.
class Set final : public Labels {
 public:
  Set() = default;
  Set(std::map<std::string, std::string> m) : m_(std::move(m)) {}
  bool Has(const std::string& key) const override;
  std::string Get(const std::string& key) const override;

 private:
  std::map<std::string, std::string> m_;
};

class Requirement {
 public:
  const std::string& Key() const { return key_; }
  Operator Op() const { return op_; }
  // Sorted and without repeats.
  const std::vector<std::string>& Values() const { return values_; }
  bool Matches(const Labels& ls) const;
  std::string String() const;
  bool operator==(const Requirement&) const = default;

 private:
  friend Result<Requirement> NewRequirement(std::string key, Operator op, std::vector<std::string> values);
  std::string key_;
  Operator op_ = Operator::kExists;
  std::vector<std::string> values_;
};

// Checks the key (a qualified name), the values (at most 63 characters each)
// and the number of values the operator takes.
Result<Requirement> NewRequirement(std::string key, Operator op, std::vector<std::string> values);

class Selector {
 public:
  const std::vector<Requirement>& Requirements() const { return reqs_; }
  bool Empty() const { return reqs_.empty(); }
  // Every requirement holds; the empty selector matches everything.
  bool Matches(const Labels& ls) const;
  // Requirements in key order, joined by commas.
  std::string String() const;
  void Add(Requirement r);
  bool operator==(const Selector&) const = default;

 private:
  std::vector<Requirement> reqs_;  // kept in key order (stable)
};

Result<Selector> Parse(std::string_view text);

}  // namespace kx::labels
