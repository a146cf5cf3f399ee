// Errors as values: a message, an optional wrapped cause, an optional sentinel
// identity and an optional typed payload. Copies share one immutable node.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx {

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string message);

  // A sentinel: an error with an identity of its own that Is() finds along a
  // chain. Define sentinels once, e.g. `inline const Error kErrNotFound = Error::Sentinel("not found");`.
  static Error Sentinel(std::string message);

  // An error that joins several: its text is theirs joined by line feeds, and
  // Is()/As() look into each of them.
  static Error Join(std::vector<Error> errors);

  // "what: cause". The result keeps this error testable through Is()/As().
  Error Wrap(std::string_view what) const;
  // An error whose whole text is `message` (which already shows this error
  // where it wants it, as in "retry %w later") and which wraps this error.
  Error Embed(std::string message) const;

  // A copy of this error that carries `payload` (a Windows code, an HTTP status...).
  template <typename T>
  Error WithPayload(T payload) const;

  // The whole text, with every wrapped cause: "a: b: c".
  std::string Message() const;
  // Only this level's own text.
  const std::string& Text() const;
  // The wrapped cause, or null.
  const Error* Cause() const;
  const std::vector<Error>& Joined() const;

  // True when this error or any cause is (the same sentinel as) `target`.
  bool Is(const Error& target) const;

  // The first payload of type T along the chain, or null.
  template <typename T>
  const T* As() const;

  // Same identity: the same sentinel, or the very same error object.
  bool SameAs(const Error& other) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    bool embeds_cause = false;  // text already contains the cause's
    std::vector<Error> joined;
    const void* identity = nullptr;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const std::any* FindPayload(bool (*match)(const std::any&)) const;

  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
const T* As(const Error& err) { return err.As<T>(); }

inline Error Wrap(const Error& err, std::string_view what) { return err.Wrap(what); }

template <typename T>
Error Error::WithPayload(T payload) const {
  auto n = std::make_shared<Node>(*node_);
  n->payload = std::move(payload);  // a sentinel's identity is copied, so Is() still matches
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

template <typename T>
const T* Error::As() const {
  const std::any* a = FindPayload([](const std::any& p) { return p.type() == typeid(T); });
  return a ? std::any_cast<T>(a) : nullptr;
}

// Result<T> is a value or an Error. Construct the error case straight from an Error.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Error& e) : Base(std::unexpected(e)) {}  // NOLINT: implicit by design
  Result(Error&& e) : Base(std::unexpected(std::move(e))) {}  // NOLINT
  Result(const Base& b) : Base(b) {}  // NOLINT
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT
};

inline Result<void> Ok() { return {}; }

}  // namespace kx

#define KX_CONCAT_INNER_(a, b) a##b
#define KX_CONCAT_(a, b) KX_CONCAT_INNER_(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define KX_TRY(expr)                                           \
  do {                                                         \
    auto&& kx_try_r_ = (expr);                                 \
    if (!kx_try_r_) return std::move(kx_try_r_).error();       \
  } while (false)

// Same, wrapped as "what: cause".
#define KX_TRY_WRAP(expr, what)                                          \
  do {                                                                   \
    auto&& kx_try_r_ = (expr);                                           \
    if (!kx_try_r_) return std::move(kx_try_r_).error().Wrap(what);      \
  } while (false)

// `KX_ASSIGN_OR_RETURN(auto x, F());` declares/assigns the value or returns the error.
#define KX_ASSIGN_OR_RETURN(lhs, expr) \
  KX_ASSIGN_OR_RETURN_IMPL_(KX_CONCAT_(kx_aor_r_, __LINE__), lhs, expr, )
#define KX_ASSIGN_OR_WRAP(lhs, expr, what) \
  KX_ASSIGN_OR_RETURN_IMPL_(KX_CONCAT_(kx_aor_r_, __LINE__), lhs, expr, .Wrap(what))
#define KX_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr, wrap) \
  auto tmp = (expr);                                    \
  if (!tmp) return std::move(tmp).error() wrap;         \
  lhs = std::move(*tmp)
