/*
 * Converts the platform's server objects into the OS model. Groups, users, trusts and entitlements
 * are moved into maps keyed by id, users pass through the on-demand manager on the way, and the
 * options are copied whole.
 */
#include "osedit/convert.h"

namespace kx::osedit {

Result<models::OS> ModelFromClientServerObjects(client::sdk::ServerObjects objects,
                                                ondemand::Manager& on_demand) {
  models::OS os;
  for (auto& g : objects.Groups) {
    os.Groups.insert_or_assign(std::move(g.ID), models::Group{std::move(g.Attributes)});
  }
  for (auto& u : objects.Users) {
    models::User user{std::move(u.Attributes)};
    // Runs before the insert, so the stored user already carries whatever status the manager sets.
    KX_TRY(on_demand.UpdateUserStatus(u.ID, user));
    os.Users.insert_or_assign(std::move(u.ID), std::move(user));
  }
  for (auto& t : objects.Trusts) {
    os.Trusts.insert_or_assign(std::move(t.ID), models::Trust{std::move(t.Attributes)});
  }
  for (auto& e : objects.Entitlements) {
    os.Entitlements.insert_or_assign(std::move(e.ID), models::Entitlement{std::move(e.Attributes)});
  }
  os.Options.values = std::move(objects.Options);
  return os;
}

}  // namespace kx::osedit
