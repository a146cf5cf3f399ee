#include "kxt/entries.h"

namespace kx::kxt {
std::vector<Command> ConnectionEntries() { return {}; }
}  // namespace kx::kxt
