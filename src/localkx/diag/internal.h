// Shared between the files of the package.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "localkx/diag/diag.h"

namespace kx::localkx::diag::internal {

// The providers of the sets, for tests.
std::unique_ptr<Provider> GlobProvider(std::string name, std::string pattern);
// Named by the pattern's directory; URL passwords in the files are masked.
std::unique_ptr<Provider> ConfigGlob(const std::string& pattern);
std::unique_ptr<Provider> StateProvider(std::function<Result<state::State>()> load);
std::unique_ptr<Provider> GatewayViperProvider(bool include_defaults);

std::vector<std::unique_ptr<Provider>> ClientProviders(const Options& opts);
std::vector<std::unique_ptr<Provider>> ServerProviders(const Options& opts);
std::vector<std::unique_ptr<Provider>> GatewayProviders(const Options& opts);

}  // namespace kx::localkx::diag::internal
