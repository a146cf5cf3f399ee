// The system's JSON text form: compact, object keys in byte order, `<` `>` `&`
// U+2028 U+2029 escaped, invalid UTF-8 written as \ufffd, floats in the
// shortest form that reads back to the same value.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "base/error.h"

namespace kx {

std::string WriteJSON(const nlohmann::json& v);
// Same form, but objects keep their insertion order: for records whose fields
// have a fixed order (insert map keys sorted yourself).
std::string WriteJSON(const nlohmann::ordered_json& v);
// The same text laid out with one line per member or element, each level
// indented by `indent`, ": " after keys, and no final line break; empty
// objects and arrays stay "{}" and "[]".
std::string WriteJSONIndent(const nlohmann::ordered_json& v, std::string_view indent);
// Appends one JSON string literal (with quotes) for `s`.
void AppendJSONString(std::string& out, std::string_view s);
// A finite double as the writer prints it ("1e+21", "5e-7", "0.1", "3").
std::string FormatJSONFloat(double v);

// Parses JSON text; errors instead of exceptions.
Result<nlohmann::json> ParseJSON(std::string_view text);

}  // namespace kx
