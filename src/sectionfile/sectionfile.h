// Sectioned configuration files: HCL version 1 text made of `section "<name>"
// { key = value }` blocks, read into records of value holders that remember
// whether and where the file set them, and edited one key at a time on disk.
//
// A record declares its bindings in one member:
//   struct RDP { String Screensize; void Bind(Binder& b) { b.Key("screensize", Screensize); } };
//   struct Config { RDP Rdp; void Bind(Binder& b) { b.Section("rdp", Rdp); } };
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lib/hcl/hcl.h"

namespace kx::sectionfile {

using Position = hcl::Pos;

// One configuration value: the value, whether it was stored, and where in the
// file it was written (no position for values set by code).
template <typename T>
class Holder {
 public:
  void SetValue(T v) {
    value_ = std::move(v);
    isset_ = true;
  }
  const T& Value() const { return value_; }
  bool IsSet() const { return isset_; }
  void SetSource(Position p) { source_ = std::move(p); }
  const Position& Source() const { return source_; }

 private:
  Position source_;
  T value_{};
  bool isset_ = false;
};

class String : public Holder<std::string> {
 public:
  const std::string& ValueString() const { return Value(); }
  String Duplicate() const { return *this; }
};
class Bool : public Holder<bool> {
 public:
  bool ValueBool() const { return Value(); }
  Bool Duplicate() const { return *this; }
};
class Int64 : public Holder<int64_t> {
 public:
  int64_t ValueInt64() const { return Value(); }
};
// Absent until set; an empty list is a set, empty list.
class StringSlice : public Holder<std::optional<std::vector<std::string>>> {
 public:
  const std::optional<std::vector<std::string>>& ValueStringSlice() const { return Value(); }
  StringSlice Duplicate() const { return *this; }
};

// A target the decoder cannot fill; `kind` names it in the error.
struct OtherField {
  std::string kind;
};

// A bound field: one of the four holders, a plain field, or another kind.
using FieldRef = std::variant<String*, Bool*, Int64*, StringSlice*, std::string*, int64_t*, bool*, double*, OtherField>;

// A value given to Set or EditAndSave. std::monostate is "no value".
using Value = std::variant<std::monostate, std::string, int32_t, int64_t, bool, std::vector<std::string>, double>;
// The type name messages print ("string", "int64", "[]string", ...).
std::string TypeNameOf(const Value& v);
// A debugging rendition of the value (strings quoted).
std::string Render(const Value& v);

// The field tables of one record, built from its Bind member on every call.
class Binder {
 public:
  struct SectionTable {
    std::string name;
    std::vector<std::pair<std::string, FieldRef>> keys;
  };

  template <typename F>
  void Key(std::string_view name, F& field) {
    if (name.empty()) return;
    FieldRef ref = Ref(field);
    if (current_ != nullptr) {
      current_->keys.emplace_back(std::string(name), ref);
    } else {
      top_.emplace_back(std::string(name), ref);
    }
  }

  template <typename R>
  void Section(std::string_view name, R& record) {
    if (name.empty() || current_ != nullptr) return;
    sections_.push_back(Binder::SectionTable{std::string(name), {}});
    current_ = &sections_.back();
    record.Bind(*this);
    current_ = nullptr;
  }

  const Binder::SectionTable* FindSection(std::string_view name) const;
  const FieldRef* FindTop(std::string_view name) const;

 private:
  template <typename F>
  static FieldRef Ref(F& f) {
    if constexpr (std::is_constructible_v<FieldRef, F*>) {
      return FieldRef(&f);
    } else {
      return OtherField{KindName<F>()};
    }
  }
  template <typename F>
  static std::string KindName() {
    if constexpr (std::is_unsigned_v<F>) return "uint";
    else if constexpr (std::is_integral_v<F>) return "int";
    else if constexpr (std::is_floating_point_v<F>) return "float";
    else return "struct";
  }

  std::vector<SectionTable> sections_;  // a std::vector keeps current_ valid: one section at a time
  SectionTable* current_ = nullptr;
  std::vector<std::pair<std::string, FieldRef>> top_;
};

// The position a field offers (holders only), or none.
Position SourceOf(const FieldRef& f);

namespace internal {
Result<void> Decode(Binder& b, std::string_view filename, std::string_view data);
Result<FieldRef> Lookup(const Binder& b, std::string_view section, std::string_view key);
Result<void> Set(const FieldRef& f, std::string_view section, std::string_view key, const Value& value);
}  // namespace internal

// "out must be a pointer".
extern const Error ErrNotAPointer;

// The handle the operations are called on; it holds nothing.
class HC {
 public:
  // Fills `out` from the text; errors carry "<filename>:line:col".
  template <typename R>
  Result<void> Decode(R* out, std::string_view filename, std::string_view data) const {
    if (out == nullptr) return ErrNotAPointer;
    Binder b;
    out->Bind(b);
    return internal::Decode(b, filename, data);
  }

  template <typename R>
  Result<std::pair<FieldRef, Position>> Get(R* input, std::string_view section, std::string_view key) const {
    if (input == nullptr) return ErrNotAPointer;
    Binder b;
    input->Bind(b);
    KX_ASSIGN_OR_RETURN(FieldRef f, internal::Lookup(b, section, key));
    return std::make_pair(f, SourceOf(f));
  }

  // Converts `value` to the holder's kind and stores it; the file is untouched.
  template <typename R>
  Result<void> Set(R* input, std::string_view section, std::string_view key, const Value& value) const {
    if (input == nullptr) return ErrNotAPointer;
    Binder b;
    input->Bind(b);
    KX_ASSIGN_OR_RETURN(FieldRef f, internal::Lookup(b, section, key));
    return internal::Set(f, section, key, value);
  }

  // Sets `section.key` in the file to `value`, adding the key or the section
  // when missing and keeping the rest. Edits of one file are serialised
  // between processes by a lock on "<file>.lock"; the file is replaced whole,
  // so a failed write leaves the old one.
  Result<void> EditAndSave(const Context& ctx, const std::string& filename, std::string_view section, std::string_view key,
                     const Value& value) const;
};

}  // namespace kx::sectionfile
