// Host names (IDNA2008 label rules, contextual rules, bidi rule and the
// length of the ASCII form), IP addresses, and either of the two.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fieldcheck/fieldcheck.h"

namespace kx::fieldcheck::validators {

class HostNameValidator final : public Validator {
 public:
  Result<Validated> Validate(const std::any& value) const override;
};

class IPValidator final : public Validator {
 public:
  Result<Validated> Validate(const std::any& value) const override;
};

class HostnameOrIpValidator final : public Validator {
 public:
  Result<Validated> Validate(const std::any& value) const override;
};

enum JoinType { kJoinNone = 0, kJoinR = 1, kJoinL = 2, kJoinD = 3, kJoinC = 4, kJoinT = 5 };

// NFC, lower case, then RFC5891DNS. Errors carry plain texts.
Result<void> RFC5891DNSIgnoreCase(std::string_view record);
Result<void> RFC5891DNS(std::string_view record);
Result<void> RFC5892(const std::vector<char32_t>& label);
bool ContextualRules(const std::vector<char32_t>& label, size_t pos);
bool ZeroWidthNonJoiner(const std::vector<char32_t>& label, size_t pos);
JoinType GetJoinType(char32_t c);
char32_t ToNFKC(char32_t c);

// Labels holding a non-ASCII character become "xn--" + Punycode.
Result<std::string> ToASCII(std::string_view name);
Result<std::string> PunycodeEncode(const std::vector<char32_t>& label);

}  // namespace kx::fieldcheck::validators
