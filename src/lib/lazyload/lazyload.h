// A shared library opened with dlopen and kept open for the life of the
// process: functions bound from it may be called by anything that outlives
// its opener. Not thread-safe; build one inside a function-local static.
#pragma once

#include <string>

namespace kx::lazyload {

class Library {
 public:
  // Opens `soname` now; on failure ok() is false and why() holds the reason.
  explicit Library(const char* soname);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Sets `fn` to the function `name`, or to null. The first function missing
  // makes ok() false and why() name it.
  template <typename Fn>
  void Bind(Fn*& fn, const char* name) {
    fn = reinterpret_cast<Fn*>(Find(name));
  }

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  void* Find(const char* name);

  std::string soname_;
  void* handle_ = nullptr;
  bool ok_ = false;
  std::string why_;
};

}  // namespace kx::lazyload
