// The system's JSON text form: compact, object keys in byte order, `<` `>` `&`
// U+2028 U+2029 escaped, invalid UTF-8 written as \ufffd, floats in the
// shortest form that reads back to the same value.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kx {

// The deepest nesting of arrays and objects accepted in JSON from outside.
// The parsers below refuse anything deeper before a tree exists, so code that
// walks a document they returned may recurse.
inline constexpr int kMaxJSONDepth = 256;
inline const Error kErrJSONTooDeep = Error::Sentinel("nested deeper than 256 levels");

std::string WriteJSON(const nlohmann::json& v);
// Same form, but objects keep their insertion order: for records whose fields
// have a fixed order (insert map keys sorted yourself).
std::string WriteJSON(const nlohmann::ordered_json& v);
// The same text laid out with one line per member or element, each level
// indented by `indent`, ": " after keys, and no final line break; empty
// objects and arrays stay "{}" and "[]".
std::string WriteJSONIndent(const nlohmann::ordered_json& v, std::string_view indent);
// The JSON library's own text form (`indent` as its dump() takes it), with
// invalid UTF-8 written as U+FFFD: text from outside never makes it throw.
std::string DumpJSON(const nlohmann::json& v, int indent = -1);
std::string DumpJSON(const nlohmann::ordered_json& v, int indent = -1);
// Appends one JSON string literal (with quotes) for `s`.
void AppendJSONString(std::string& out, std::string_view s);
// A finite double as the writer prints it ("1e+21", "5e-7", "0.1", "3").
std::string FormatJSONFloat(double v);

// Parse JSON text, nested at most kMaxJSONDepth deep; errors instead of
// exceptions (kErrJSONTooDeep for a document nested deeper).
Result<nlohmann::json> ParseJSON(std::string_view text);
Result<nlohmann::json> ParseJSON(std::istream& in);
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text);
// The same, for callers that test `is_discarded()`: a discarded value for
// text that is not JSON or nests too deep.
nlohmann::json ParseJSONOrDiscarded(std::string_view text);
nlohmann::ordered_json ParseOrderedJSONOrDiscarded(std::string_view text);

// For scanners of our own: false when `text` opens more than `max` arrays and
// objects (outside strings) before closing them. Exact for valid JSON.
bool JSONNestingWithin(std::string_view text, int max = kMaxJSONDepth);

}  // namespace kx
