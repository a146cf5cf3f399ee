// The rules by which models meet JSON, shared by the generated model code.
// Internal: include only from .cc files (it brings in nlohmann/json.hpp).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/errorf.h"
#include "base/json.h"
#include "client/lmx/core.h"

namespace kx::client::lmx::codec {

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// Where a value sits, for the text of a type error.
struct Where {
  std::string_view model;
  std::string_view key;
};

// "json: cannot decode number 5 into field Gce.project_id (string)"
Error TypeError(const OJson& v, std::string_view type, const Where& w);

// One run of the decoder over a value, as the platform's decoder makes one per
// call: a value of the wrong JSON type for its field is noted and decoding goes
// on; the run then fails with the first such note, unless a failure of an
// enum, one-of or holder ended it sooner. Runs nest; one per thread at a time.
class Run {
 public:
  Run();
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  Result<void> Finish(Result<void> s);
  static Result<void> Mismatch(const OJson& v, std::string_view type, const Where& w);

 private:
  std::optional<Error> noted_;
  Run* outer_;
};

// Parses JSON text keeping the keys in input order; invalid UTF-8 inside
// strings reads as U+FFFD, as the platform's decoders read it.
Result<OJson> Parse(std::string_view data);

// The index of the key that `key` selects: an exact match first, then one that
// differs only in letter case; -1 when none does.
int MatchKey(std::span<const std::string_view> keys, std::string_view key);

// Model types are those the generator writes; they decode from an object.
template <typename T>
concept Model = requires(T m, const OJson& v) {
  { T::kIsModel };
  m.DecodeJSON(v);
};
// Enums, one-ofs and nullable holders decode themselves, null included.
template <typename T>
concept SelfDecoding = !Model<T> && requires(T m, const OJson& v) { m.DecodeJSON(v); };
template <typename T>
concept OneOf = requires(const T& m) { m.EncodeJSON(); };

// Decoding of one value as a field of type T takes it. Null leaves scalars,
// date-times and models unchanged.
Result<void> Decode(const OJson& v, std::string& out, const Where& w);
Result<void> Decode(const OJson& v, bool& out, const Where& w);
Result<void> Decode(const OJson& v, int32_t& out, const Where& w);
Result<void> Decode(const OJson& v, int64_t& out, const Where& w);
Result<void> Decode(const OJson& v, Time& out, const Where& w);
Result<void> Decode(const OJson& v, JsonValue& out, const Where& w);
Result<void> Decode(const OJson& v, EncryptedString& out, const Where& w);

template <Model T>
Result<void> Decode(const OJson& v, T& out, const Where& w) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Run::Mismatch(v, T::kName, w);
  return out.DecodeJSON(v);
}

template <SelfDecoding T>
Result<void> Decode(const OJson& v, T& out, const Where&) {
  return out.DecodeJSON(v);
}

template <typename T>
Result<void> Decode(const OJson& v, std::vector<T>& out, const Where& w) {
  if (!v.is_array()) return Run::Mismatch(v, "list", w);
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    out.emplace_back();
    KX_TRY(Decode(e, out.back(), w));
  }
  return Ok();
}

// Maps take the object's pairs into what they hold already.
template <typename T>
Result<void> Decode(const OJson& v, std::map<std::string, T>& out, const Where& w) {
  if (!v.is_object()) return Run::Mismatch(v, "map", w);
  for (auto it = v.begin(); it != v.end(); ++it) {
    T value{};
    KX_TRY(Decode(it.value(), value, w));
    out.insert_or_assign(it.key(), std::move(value));
  }
  return Ok();
}

// Optional values, and lists and maps that may be missing: null makes them
// absent; a value is decoded into what is there (a new value when absent).
template <typename T>
Result<void> Decode(const OJson& v, std::optional<T>& out, const Where& w) {
  if (v.is_null()) {
    out.reset();
    return Ok();
  }
  if (!out) out.emplace();
  return Decode(v, *out, w);
}

template <typename T>
Result<void> DecodeRun(const OJson& v, T& out, const Where& w) {
  Run run;
  return run.Finish(Decode(v, out, w));
}

// Nullable holders: marked set whatever comes; null holds none, anything else
// is decoded into the held value (a new one when none is held) in a run of
// its own.
template <typename T>
Result<void> Decode(const OJson& v, Nullable<T>& out, const Where& w) {
  if (v.is_null()) {
    out.Set(std::nullopt);
    return Ok();
  }
  std::optional<T> value;
  if (T* cur = out.Get()) {
    value = std::move(*cur);
  } else {
    value.emplace();
  }
  Result<void> s = DecodeRun(v, *value, w);
  out.Set(std::move(value));
  return s;
}

// --- streamed decoding ------------------------------------------------------
// Records, lists and maps are decoded straight from the parser's events, so a
// large answer is never held as a whole JSON tree; any other value (scalars,
// enums, one-ofs, holders, free objects) is gathered into a small tree and
// decoded by the rules above.

class Driver;
struct SlotOps;

// Where one JSON value goes.
struct Slot {
  void* out = nullptr;
  Where where;
  const SlotOps* ops = nullptr;
};

struct SlotOps {
  // null, a boolean, a number or a string
  Result<void> (*scalar)(const Slot& s, const OJson& v);
  // the start of an object or array; pushes the container that reads it
  Result<void> (*open)(const Slot& s, Driver& d, bool object);
};

// Reads the members of an object, or the elements of an array.
class Container {
 public:
  virtual ~Container() = default;
  virtual Slot Member(std::string_view key);
  virtual Slot Element();
  virtual Result<void> End() { return Ok(); }
};

class Driver {
 public:
  // Innermost first: a container may still write into the one around it.
  ~Driver() {
    while (!stack_.empty()) stack_.pop_back();
  }
  void Push(std::unique_ptr<Container> c) { stack_.push_back(std::move(c)); }
  // The whole text into `root`; a syntax error anywhere wins over a decoding
  // failure, and sets `*syntax`.
  static Result<void> Run(std::string_view text, Slot root, bool* syntax);

 private:
  friend struct Events;
  explicit Driver(Slot root) : root_(root) {}
  Slot Next();
  void Fail(Result<void> s);

  Slot root_;
  std::vector<std::unique_ptr<Container>> stack_;
  Slot pending_;
  bool has_pending_ = false;
  std::optional<Error> failed_;
  std::optional<Error> syntax_;
};

Slot SkipSlot();
// Pushes a container that ignores what it reads, after a type mismatch.
Result<void> SkipContainer(Driver& d);
// Gathers the object or array into a tree, then decodes it with `finish`.
Result<void> Capture(const Slot& s, Driver& d, bool object, Result<void> (*finish)(const Slot&, const OJson&));

template <typename T>
Slot MakeSlot(T& out, const Where& w);

template <typename T>
struct TreeOps {
  static Result<void> Scalar(const Slot& s, const OJson& v) { return Decode(v, *static_cast<T*>(s.out), s.where); }
  static Result<void> Finish(const Slot& s, const OJson& v) { return Decode(v, *static_cast<T*>(s.out), s.where); }
  static Result<void> Open(const Slot& s, Driver& d, bool object) { return Capture(s, d, object, &Finish); }
  static constexpr SlotOps kOps{&Scalar, &Open};
};

template <typename M>
class ModelContainer : public Container {
 public:
  explicit ModelContainer(M& m) : m_(m) {}
  Slot Member(std::string_view key) override { return m_.StreamField(key); }

 private:
  M& m_;
};

template <typename M>
struct ModelOps {
  static Result<void> Scalar(const Slot& s, const OJson& v) {
    if (v.is_null()) return Ok();
    return Run::Mismatch(v, M::kName, s.where);
  }
  static Result<void> Open(const Slot& s, Driver& d, bool object) {
    if (!object) {
      KX_TRY(Run::Mismatch(OJson(OJson::value_t::array), M::kName, s.where));
      return SkipContainer(d);
    }
    d.Push(std::make_unique<ModelContainer<M>>(*static_cast<M*>(s.out)));
    return Ok();
  }
  static constexpr SlotOps kOps{&Scalar, &Open};
};

// Elements are decoded in place in a deque, which never moves them, and
// moved once into the list when it ends (or when decoding stops early, so a
// failed decode keeps what it read): growing the list as elements arrive
// moved every large record about twice.
template <typename T>
class VectorContainer : public Container {
 public:
  VectorContainer(std::vector<T>& v, const Where& w) : v_(v), w_(w) {}
  ~VectorContainer() override { Flush(); }
  Slot Element() override { return MakeSlot(buf_.emplace_back(), w_); }
  Result<void> End() override {
    Flush();
    return Ok();
  }

 private:
  void Flush() {
    v_.reserve(v_.size() + buf_.size());
    for (T& e : buf_) v_.push_back(std::move(e));
    buf_.clear();
  }

  std::vector<T>& v_;
  std::deque<T> buf_;
  Where w_;
};

template <typename T>
struct VectorOps {
  static Result<void> Scalar(const Slot& s, const OJson& v) { return Run::Mismatch(v, "list", s.where); }
  static Result<void> Open(const Slot& s, Driver& d, bool object) {
    if (object) {
      KX_TRY(Run::Mismatch(OJson(OJson::value_t::object), "list", s.where));
      return SkipContainer(d);
    }
    auto& v = *static_cast<std::vector<T>*>(s.out);
    v.clear();
    d.Push(std::make_unique<VectorContainer<T>>(v, s.where));
    return Ok();
  }
  static constexpr SlotOps kOps{&Scalar, &Open};
};

template <typename T>
class MapContainer : public Container {
 public:
  MapContainer(std::map<std::string, T>& m, const Where& w) : m_(m), w_(w) {}
  Slot Member(std::string_view key) override {
    auto it = m_.insert_or_assign(std::string(key), T{}).first;
    return MakeSlot(it->second, w_);
  }

 private:
  std::map<std::string, T>& m_;
  Where w_;
};

template <typename T>
struct MapOps {
  static Result<void> Scalar(const Slot& s, const OJson& v) { return Run::Mismatch(v, "map", s.where); }
  static Result<void> Open(const Slot& s, Driver& d, bool object) {
    if (!object) {
      KX_TRY(Run::Mismatch(OJson(OJson::value_t::array), "map", s.where));
      return SkipContainer(d);
    }
    d.Push(std::make_unique<MapContainer<T>>(*static_cast<std::map<std::string, T>*>(s.out), s.where));
    return Ok();
  }
  static constexpr SlotOps kOps{&Scalar, &Open};
};

template <typename T>
struct OptionalOps {
  static Result<void> Scalar(const Slot& s, const OJson& v) {
    auto& o = *static_cast<std::optional<T>*>(s.out);
    if (v.is_null()) {
      o.reset();
      return Ok();
    }
    if (!o) o.emplace();
    Slot inner = MakeSlot(*o, s.where);
    return inner.ops->scalar(inner, v);
  }
  static Result<void> Open(const Slot& s, Driver& d, bool object) {
    auto& o = *static_cast<std::optional<T>*>(s.out);
    if (!o) o.emplace();
    Slot inner = MakeSlot(*o, s.where);
    return inner.ops->open(inner, d, object);
  }
  static constexpr SlotOps kOps{&Scalar, &Open};
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {
  using Elem = T;
};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {
  using Value = T;
};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Value = T;
};

template <typename T>
Slot MakeSlot(T& out, const Where& w) {
  const SlotOps* ops;
  if constexpr (Model<T>) {
    ops = &ModelOps<T>::kOps;
  } else if constexpr (IsVector<T>::value) {
    ops = &VectorOps<typename IsVector<T>::Elem>::kOps;
  } else if constexpr (IsMap<T>::value) {
    ops = &MapOps<typename IsMap<T>::Value>::kOps;
  } else if constexpr (IsOptional<T>::value) {
    ops = &OptionalOps<typename IsOptional<T>::Value>::kOps;
  } else {
    ops = &TreeOps<T>::kOps;
  }
  return Slot{&out, w, ops};
}

// Encoding of one value to the JSON the writer prints.
Result<Json> Encode(const std::string& v);
Result<Json> Encode(bool v);
Result<Json> Encode(int32_t v);
Result<Json> Encode(int64_t v);
Result<Json> Encode(const Time& v);
Result<Json> Encode(const JsonValue& v);
Result<Json> Encode(const EncryptedString& v);

template <typename Tr>
Result<Json> Encode(const StringEnum<Tr>& v) {
  return Json(v.str());
}

template <Model T>
Result<Json> Encode(const T& v) {
  return v.ToMap();
}

// A written one-of with no alternative cannot be encoded.
template <OneOf T>
Result<Json> Encode(const T& v) {
  KX_ASSIGN_OR_RETURN(std::optional<Json> j, v.EncodeJSON());
  if (!j) return Errorf("json: error calling MarshalJSON for type {}: no alternative to write", T::kName);
  return std::move(*j);
}

template <typename T>
Result<Json> Encode(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) {
    KX_ASSIGN_OR_RETURN(Json j, Encode(e));
    a.push_back(std::move(j));
  }
  return a;
}

template <typename T>
Result<Json> Encode(const std::map<std::string, T>& v) {
  Json o = Json::object();
  for (const auto& [k, e] : v) {
    KX_ASSIGN_OR_RETURN(Json j, Encode(e));
    o.emplace(k, std::move(j));
  }
  return o;
}

template <typename T>
Result<Json> Encode(const std::optional<T>& v) {
  if (!v) return Json(nullptr);
  return Encode(*v);
}

template <typename T>
Result<Json> Encode(const Nullable<T>& v) {
  if (!v.Get()) return Json(nullptr);
  return Encode(*v.Get());
}

// The map form's rules per presence kind.
template <typename T>
Result<void> PutRequired(Json& o, const char* key, const T& v) {
  KX_ASSIGN_OR_RETURN(Json j, Encode(v));
  o.emplace(key, std::move(j));
  return Ok();
}
template <typename T>
Result<void> PutOptional(Json& o, const char* key, const std::optional<T>& v) {
  if (!v) return Ok();
  return PutRequired(o, key, *v);
}
template <typename T>
Result<void> PutNullable(Json& o, const char* key, const Nullable<T>& v) {
  if (!v.IsSet()) return Ok();
  return PutRequired(o, key, v);
}

// An alternative of a match-count one-of counts only when it decodes and does
// not encode as the empty object.
template <typename T>
bool EncodesEmpty(const T& v) {
  if constexpr (Model<T>) {
    auto j = v.ToMap();
    return j && j->empty();
  } else {
    return false;
  }
}

// Checks and mends a text before parsing (see Parse); `storage` holds the
// mended copy when one is needed.
Result<std::string_view> Prepare(std::string_view data, std::string& storage);

// Decoding of a whole text into a record, streamed. Malformed text leaves
// `out` as it was, as the platform's decoder checks the syntax first; other
// failures keep what was decoded before them.
template <typename T>
Result<void> Unmarshal(std::string_view data, T& out, const Where& w) {
  std::string storage;
  KX_ASSIGN_OR_RETURN(std::string_view text, Prepare(data, storage));
  T work = out;  // cheap for the usual fresh model
  bool syntax = false;
  Run run;
  Result<void> s = run.Finish(Driver::Run(text, MakeSlot(work, w), &syntax));
  if (!syntax) out = std::move(work);
  return s;
}

}  // namespace kx::client::lmx::codec

namespace kx::client::lmx {

template <typename T>
Result<std::string> Nullable<T>::MarshalJSON() const {
  KX_ASSIGN_OR_RETURN(nlohmann::json j, codec::Encode(*this));
  return WriteJSON(j);
}

template <typename T>
Result<void> Nullable<T>::DecodeJSON(const nlohmann::ordered_json& v) {
  return codec::Decode(v, *this, codec::Where{});
}

template <typename T>
Result<void> Nullable<T>::UnmarshalJSON(std::string_view data) {
  is_set_ = true;
  KX_ASSIGN_OR_RETURN(codec::OJson v, codec::Parse(data));
  return DecodeJSON(v);
}

Result<void> DecodeEnum(const nlohmann::ordered_json& v, std::string& out, std::string_view name,
                  std::span<const std::string_view> allowed);

template <typename Traits>
Result<void> StringEnum<Traits>::DecodeJSON(const nlohmann::ordered_json& v) {
  return DecodeEnum(v, value_, Traits::kName, Traits::kAllowed);
}

template <typename Traits>
Result<void> StringEnum<Traits>::UnmarshalJSON(std::string_view data) {
  KX_ASSIGN_OR_RETURN(codec::OJson v, codec::Parse(data));
  return DecodeJSON(v);
}

}  // namespace kx::client::lmx
