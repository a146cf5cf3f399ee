// Local commands' helpers that other commands and tests use.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kxt/flag/flag.h"

namespace kx::kxt {

// Prints one configuration value with where it was set.
Result<void> displayValue(const std::string& path, const std::string& section, const std::string& key);

struct EditorCommand {
  std::string path;
  std::vector<std::string> args;  // before the file
};
// EDITOR (else "notepad.exe") split by shell rules; its program found on PATH.
Result<EditorCommand> findEditorPathAndArgs();
// The executable `name` on PATH (or `name` itself when it holds a "/").
Result<std::string> lookPath(const std::string& name);

extern const char* const kBashCompletionScript;
extern const char* const kZshCompletionScript;

Result<void> configFn(const Context& ctx, const flag::CliContext& c);
Result<void> editConfigFn(const Context& ctx, const flag::CliContext& c);
void TabConfig(const Context& ctx, const flag::CliContext& c);
Result<void> deviceInfoFn(const Context& ctx, const flag::CliContext& c);
Result<void> dashFn(const Context& ctx, const flag::CliContext& c);
Result<void> setupBashAutocomplete(const Context& ctx, const flag::CliContext& c);
Result<void> setupZshAutocomplete(const Context& ctx, const flag::CliContext& c);
Result<void> supportCollectFn(const Context& ctx, const flag::CliContext& c);
Result<void> supportSubmitFn(const Context& ctx, const flag::CliContext& c);

}  // namespace kx::kxt
