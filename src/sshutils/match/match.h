// Glob matching of ssh_config and known_hosts host patterns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kx::sshutils::match {

// Whole-text, byte-wise, case-sensitive glob: `?` one byte, `*` any run.
bool MatchPattern(std::string_view text, std::string_view pattern);

// Every pattern must hold (an empty list holds); "!p" holds when p does not.
// `lowercase` lowercases the patterns, not the text.
bool MatchPatternList(std::string_view text, const std::vector<std::string>& patterns, bool lowercase);

}  // namespace kx::sshutils::match
