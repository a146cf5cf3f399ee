/*
 * Defines the three trusted-CA directory sentinel errors the header declares, each with its fixed
 * message text.
 */
#include "gateway/util/errors.h"

namespace kx::gateway::util {

const Error kErrTrustedCADirNotFound = Error::Sentinel("trusted CA directory does not exist");
const Error kErrTrustedCADirNotDir = Error::Sentinel("trusted CA path is not a directory");
const Error kErrTrustedCADirEmpty = Error::Sentinel("trusted CA directory holds no certificates");

}  // namespace kx::gateway::util
