// Validation errors and value validators.
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kx::fieldcheck {

struct ValidationError {
  std::string Field;
  std::string Message;
  std::vector<ValidationError> NestedErrors;

  std::string ErrorMessage() const;
  std::string Error() const;
  void AddError(ValidationError e) { NestedErrors.push_back(std::move(e)); }
  void SetField(std::string f) { Field = std::move(f); }
  struct MultiValidationError Flatten() const;
};

struct FlattenedPathError {
  std::string Path;  // a JSON Pointer
  std::string Message;
  std::string String() const;
};

struct MultiValidationError {
  std::vector<FlattenedPathError> NestedErrors;

  void AddError(const ValidationError& e, std::vector<std::string> path);
  const std::vector<FlattenedPathError>& Errors() const { return NestedErrors; }
  std::string Error() const;
};

// An error carrying `e` as payload; its text is e.Error().
kx::Error AsError(ValidationError e);
// "Message" of a validator failure.
kx::Error Invalid(std::string message);

// A validated value. Made only through Of(): an expected of a type that can
// be built from anything (std::any, or an aggregate holding one) makes
// clang's constraint checks in <expected> depend on themselves.
struct Validated {
  template <typename T>
  static Validated Of(T v) {
    Validated x;
    x.value = std::move(v);
    return x;
  }
  std::any value;

 private:
  Validated() = default;
};

class Validator {
 public:
  virtual ~Validator() = default;
  // The munged value (the text itself here) or a ValidationError.
  virtual Result<Validated> Validate(const std::any& value) const = 0;
};

// The text of a std::string, std::string_view or const char* value.
const std::string* TextOf(const std::any& value, std::string& scratch);

class UUIDStringValidator final : public Validator {
 public:
  Result<Validated> Validate(const std::any& value) const override;
  Result<void> ValidateString(std::string_view s) const;
};

}  // namespace kx::fieldcheck
