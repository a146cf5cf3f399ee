#include "kxt/entries.h"

namespace kx::kxt {
std::vector<Command> ServerEntries() { return {}; }
}  // namespace kx::kxt
