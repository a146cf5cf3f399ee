/*
 * A token source that hands out one fixed access token on every call, with type "Bearer";
 * NewStaticTokenSource wraps it in a shared, const pointer for callers that take any TokenSource.
 */
#include "client/sdk/options.h"

namespace kx::client::sdk {
namespace {

class staticTokenSource final : public TokenSource {
 public:
  explicit staticTokenSource(std::string token) : token_(std::move(token)) {}
  // Never fails, and the record's third field is always left empty.
  Result<TokenRecord> Token() const override { return TokenRecord{token_, "Bearer", {}}; }

 private:
  std::string token_;
};

}  // namespace

std::shared_ptr<const TokenSource> NewStaticTokenSource(std::string access_token) {
  return std::make_shared<staticTokenSource>(std::move(access_token));
}

}  // namespace kx::client::sdk
