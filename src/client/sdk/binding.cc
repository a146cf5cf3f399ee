/*
 * Files a browser login's token into a team's state, in a fixed order: the client token, the
 * offline credentials with their private keys stored in protected form, the client token's expiry,
 * and finally the user. A failing step returns at once and keeps the changes made before it. The
 * client token, the credentials and the expiry are written on every call. When the answer names a
 * user and the state has none yet, a team token is also fetched through RefreshClientToken.
 */
#include "client/sdk/binding.h"

namespace kx::client::sdk {

Result<void> RefreshClientTokenOnUserBinding(CompositeClient& client, const Context& ctx,
                                       const RefreshClientTokenOptions& opts, const TokenResponse& token,
                                       localkx::state::TeamState& team, Clock& clock) {
  using localkx::state::Time;
  // A zero SystemTime becomes Time::Zero instead of the epoch instant.
  auto at = [](SystemTime t) { return t == SystemTime{} ? Time::Zero() : Time::At(t); };
  // Runs first; a context without a keyring fails here, before any other field changes.
  KX_TRY(team.SetClientToken(ctx, token.bearer_token));
  std::vector<localkx::state::DMCredential> creds;
  for (const auto& c : token.credentials) {
    localkx::state::DMCredential d{.GroupID = c.group_id,
                                   .GroupName = c.group_name,
                                   .Certificate = c.certificate,
                                   .NotValidBefore = at(c.not_valid_before),
                                   .NotValidAfter = at(c.not_valid_after),
                                   .Fingerprint = c.fingerprint};
    // The state file keeps private keys only in protected form.
    KX_TRY(d.SetPrivateKey(ctx, c.private_key));
    creds.push_back(std::move(d));
  }
  // Credentials are replaced only after every private key is stored, so a failure partway through
  // leaves the old list in place.
  team.DMCredentials = std::move(creds);
  // A missing or zero expiry becomes now plus 9 hours.
  team.ClientTokenExpires =
      Time::At(token.expires_at && *token.expires_at != SystemTime{} ? *token.expires_at
                                                                     : clock.Now() + std::chrono::hours(9));
  if (!token.user_name.empty()) {
    // User is set only after the refresh succeeds, so a failed refresh leaves User empty and the
    // next binding tries again.
    if (team.User.empty()) {
      KX_ASSIGN_OR_RETURN(std::string fresh, client.RefreshClientToken(ctx, opts));
      KX_TRY(team.SetToken(ctx, fresh));
      team.TokenRefreshAfter = Time::At(clock.Now() + std::chrono::hours(24));
    }
    team.User = token.user_name;
  }
  return Ok();
}

}  // namespace kx::client::sdk
