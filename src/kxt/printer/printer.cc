#include "kxt/printer/printer.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_value.h"
#include "lib/columns/columns.h"

namespace kx::kxt::printer {

const Error ErrDataListEmpty = Error::Sentinel("input data list is empty");

namespace {

const Field* Find(const FieldMap& m, const std::string& key) {
  for (const Field& f : m) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string describeItem(const FieldMap& m) {
  std::vector<const Field*> sorted;
  for (const Field& f : m) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) { return a->key < b->key; });
  std::string out;
  for (const char* lead : {"name", "hostname", "id"}) {
    if (const Field* f = Find(m, lead)) out += std::string(lead) + ": " + f->text + "\n";
  }
  for (const Field* f : sorted) {
    if (f->key == "name" || f->key == "hostname" || f->key == "id" || f->text.empty()) continue;
    out += "  " + f->key + ": " + f->text + "\n";
  }
  return out;
}

}  // namespace

Field Text(std::string key, std::string value) { return {std::move(key), std::move(value)}; }

Field OptionalText(std::string key, const std::string* value) { return {std::move(key), value ? *value : ""}; }

Field Bool(std::string key, bool value) { return {std::move(key), value ? "true" : "false"}; }

Field Int(std::string key, int64_t value) { return {std::move(key), std::to_string(value)}; }

Field List(std::string key, const std::vector<std::string>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? " " : "") + values[i];
  return {std::move(key), text + "]", true, values.size()};
}

Field Map(std::string key, const JsonValue& object) {
  const nlohmann::json& j = object.json();
  size_t n = j.is_object() || j.is_array() ? j.size() : 0;
  return {std::move(key), DumpJSON(j), true, n};
}

Field Named(std::string key, const std::string* id, const std::string* name) {
  if (name && !name->empty()) return {std::move(key), *name};
  if (id && !id->empty()) return {std::move(key), *id};
  return {std::move(key), ""};
}

bool IsColumnEmpty(const Field& value) { return value.collection && value.length == 0; }

Result<std::vector<std::string>> PruneCols(const std::vector<FieldMap>& data, const std::vector<std::string>& cols,
                                           const std::function<bool(const Field&)>& pruner) {
  if (data.empty()) return ErrDataListEmpty;
  std::vector<std::string> kept;
  for (const std::string& col : cols) {
    for (const FieldMap& m : data) {
      const Field* f = Find(m, col);
      if (f && !pruner(*f)) {
        kept.push_back(col);
        break;
      }
    }
  }
  return kept;
}

std::string Column(const std::vector<FieldMap>& in, const std::vector<std::string>& cols, bool printColNames) {
  columns::Writer w(0, 1, 4, ' ', 0);
  std::string text;
  if (printColNames) {
    for (const std::string& c : cols) text += Upper(c) + "\t";
    text += "\n";
  }
  for (const FieldMap& m : in) {
    for (const std::string& c : cols) {
      if (const Field* f = Find(m, c)) {
        text += f->text + "\t";
      } else {
        std::fprintf(stderr, "warning: invalid col: %s\n", c.c_str());
        text += "\t";
      }
    }
    text += "\n";
  }
  w.Write(text);
  return w.Flush();
}

std::string Describe(const std::vector<FieldMap>& in) {
  std::string out;
  for (const FieldMap& m : in) out += describeItem(m) + "\n\n";
  return out;
}

std::vector<FieldMap> FieldMaps(const std::vector<const Record*>& records) {
  std::vector<FieldMap> out;
  out.reserve(records.size());
  for (const Record* r : records) out.push_back(r->Fields());
  return out;
}

}  // namespace kx::kxt::printer
