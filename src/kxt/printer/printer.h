// Lists of records as an aligned table or a describe text. Each printed record
// type declares its field table: every field under its JSON key, fields of a
// nested record as "outer.inner", maps whole.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kx {
class JsonValue;
}

namespace kx::kxt::printer {

extern const Error ErrDataListEmpty;  // "input data list is empty"

// One field as the printers see it.
struct Field {
  std::string key;
  std::string text;         // the value as described
  bool collection = false;  // an array, a map or a list
  size_t length = 0;        // its number of elements
};

// Keys are unique; the order is the record's own.
using FieldMap = std::vector<Field>;

// Field values, in the describe forms.
Field Text(std::string key, std::string value);
Field OptionalText(std::string key, const std::string* value);  // null: empty
Field Bool(std::string key, bool value);
Field Int(std::string key, int64_t value);
Field List(std::string key, const std::vector<std::string>& values);  // "[a b]"
Field Map(std::string key, const JsonValue& object);                  // compact JSON
// A named object reference: its name, else its id, else empty.
Field Named(std::string key, const std::string* id, const std::string* name);

// A printable record.
class Record {
 public:
  virtual ~Record() = default;
  virtual FieldMap Fields() const = 0;
  // The record's JSON object, compact.
  virtual std::string JSON() const = 0;
};

// Only empty arrays, maps and lists are empty.
bool IsColumnEmpty(const Field& value);

// The columns, in the given order, that some record holds with a value the
// pruner calls non-empty. An empty list fails with ErrDataListEmpty.
Result<std::vector<std::string>> PruneCols(const std::vector<FieldMap>& data, const std::vector<std::string>& cols,
                                           const std::function<bool(const Field&)>& pruner);

// The table: a header of the upper-cased column names (when asked), then one
// line per record; every cell padded to its column's width plus 4 blanks. A
// column a record lacks gives an empty cell and a warning on standard error.
std::string Column(const std::vector<FieldMap>& in, const std::vector<std::string>& cols, bool printColNames);

// One block per record: name, hostname and id first (when present), then the
// other non-empty fields indented, in key order; two line ends after each.
std::string Describe(const std::vector<FieldMap>& in);

std::vector<FieldMap> FieldMaps(const std::vector<const Record*>& records);

}  // namespace kx::kxt::printer
