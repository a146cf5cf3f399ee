/*
 * Formats and flattens trees of validation errors, wraps them as kx::Error payloads, and validates
 * UUID text. ValidationError nodes nest through NestedErrors. Flatten walks that tree into JSON
 * Pointer paths for MultiValidationError, while AsError keeps the whole tree as payload, using
 * Error() as the text. Validators read text through TextOf and report failures through Invalid.
 */
#include "fieldcheck/fieldcheck.h"

namespace kx::fieldcheck {

std::string ValidationError::ErrorMessage() const {
  // With both parts set, the result is "field: message" plus a newline; otherwise it is the bare
  // message with no newline.
  if (!Field.empty() && !Message.empty()) return Field + ": " + Message + "\n";
  return Message;
}

std::string ValidationError::Error() const {
  std::string out = ErrorMessage();
  // Only direct children are appended, each as its Field followed by its own ErrorMessage;
  // grandchildren are left out.
  for (const ValidationError& n : NestedErrors) out += n.Field + n.ErrorMessage();
  return out;
}

MultiValidationError ValidationError::Flatten() const {
  MultiValidationError m;
  // The root's own message is not flattened; each child starts from an empty path.
  for (const ValidationError& n : NestedErrors) m.AddError(n, {});
  return m;
}

std::string FlattenedPathError::String() const { return Path + ": " + Message + "\n"; }

// path is taken by value, so each recursive branch extends its own copy. A node with an empty
// Message adds no entry but still puts its Field into its children's paths. Example: field "a/b"
// with message "bad", holding a child "x~y" with "worse", yields "/a~1b" and "/a~1b/x~0y".
void MultiValidationError::AddError(const ValidationError& e, std::vector<std::string> path) {
  path.push_back(e.Field);
  if (!e.Message.empty()) {
    std::string ptr;
    for (const std::string& tok : path) {
      ptr += "/";
      for (char c : tok) {
        // Escaping '~' as "~0" and '/' as "~1" keeps a field containing either from reading as
        // extra path levels.
        if (c == '~') ptr += "~0";
        else if (c == '/') ptr += "~1";
        else ptr += c;
      }
    }
    NestedErrors.push_back({ptr, e.Message});
  }
  for (const ValidationError& n : e.NestedErrors) AddError(n, path);
}

std::string MultiValidationError::Error() const {
  std::string out = "Validation Errors: \n";
  for (const FlattenedPathError& e : NestedErrors) out += e.String();
  return out;
}

kx::Error AsError(ValidationError e) {
  std::string text = e.Error();
  return kx::Error(std::move(text)).WithPayload(std::move(e));
}

kx::Error Invalid(std::string message) { return AsError(ValidationError{"", std::move(message), {}}); }

// For a std::string, the result points into value. Other text forms are copied into scratch, so
// the result is valid only while both live. A null const char* or any other type gives null.
const std::string* TextOf(const std::any& value, std::string& scratch) {
  if (const auto* s = std::any_cast<std::string>(&value)) return s;
  if (const auto* v = std::any_cast<std::string_view>(&value)) {
    scratch = std::string(*v);
    return &scratch;
  }
  if (const auto* c = std::any_cast<const char*>(&value); c && *c) {
    scratch = *c;
    return &scratch;
  }
  return nullptr;
}

namespace {
bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

Result<void> UUIDStringValidator::ValidateString(std::string_view s) const {
  // 8-4-4-4-12 hex digits; version 1 to 5; variant 8, 9, a or b.
  static constexpr size_t kDashes[] = {8, 13, 18, 23};
  // The size check runs first, and the && chains below stop before s[14] or s[19] is read when it
  // fails.
  bool ok = s.size() == 36;
  for (size_t i = 0; ok && i < s.size(); ++i) {
    bool dash = i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3];
    ok = dash ? s[i] == '-' : Hex(s[i]);
  }
  ok = ok && s[14] >= '1' && s[14] <= '5';
  ok = ok && std::string_view("89abAB").find(s[19]) != std::string_view::npos;
  if (!ok) return Invalid("not a valid UUID");
  return {};
}

Result<Validated> UUIDStringValidator::Validate(const std::any& value) const {
  std::string scratch;
  const std::string* s = TextOf(value, scratch);
  if (!s) return Invalid("not a string");
  KX_TRY(ValidateString(*s));
  return Validated::Of(*s);
}

}  // namespace kx::fieldcheck
