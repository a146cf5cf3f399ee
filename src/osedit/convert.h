// Building the OS model from the platform's server objects.
#pragma once

#include "base/error.h"
#include "client/sdk/server_objects.h"
#include "osedit/models/models.h"
#include "osedit/ondemand/ondemand.h"

namespace kx::osedit {

// Takes the objects (the caller passes its own copy) in their order, a later
// id replacing an earlier one; every user passes through the on-demand
// manager first, and its error gives no model. BulkMode is false and
// ConfigOptions unset.
Result<models::OS> ModelFromClientServerObjects(client::sdk::ServerObjects objects,
                                                ondemand::Manager& on_demand);

}  // namespace kx::osedit
