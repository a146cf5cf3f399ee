/*
 * Opens the shared library in the constructor and looks up functions on request. The first missing
 * function makes ok() false and records its name in why().
 */
#include "lib/lazyload/lazyload.h"

#include <dlfcn.h>

namespace kx::lazyload {

Library::Library(const char* soname) : soname_(soname) {
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* e = ::dlerror();
    why_ = e ? e : soname_ + " not found";
    return;
  }
  ok_ = true;
}

void* Library::Find(const char* name) {
  if (handle_ == nullptr) return nullptr;
  void* fn = ::dlsym(handle_, name);
  if (fn == nullptr && ok_) {
    ok_ = false;
    why_ = soname_ + " lacks " + name;
  }
  return fn;
}

}  // namespace kx::lazyload
