/*
 * Stub that always reports ErrNotImplemented, a sentinel callers can compare against.
 */
#include "xclient/app/app.h"

namespace kx::xclient::app {

const Error ErrNotImplemented = Error::Sentinel("app: not implemented");

Result<bool> DetectNativeApp() { return ErrNotImplemented; }

}  // namespace kx::xclient::app
