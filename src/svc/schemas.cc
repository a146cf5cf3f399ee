/*
 * Lists the ten schema files and checks that each can be found by file name in the generated
 * descriptor pool, failing on the first one that is absent.
 */
#include "svc/schemas.h"

#include <array>
#include <string>

#include <google/protobuf/descriptor.h>

#include "base/errorf.h"

namespace kx::svc {
namespace {

// This order is the order SchemaFiles returns and RegisterSchemas checks.
constexpr std::array<std::string_view, 10> kFiles = {
    "tunnel.proto",      "tunnelmanager.proto", "odstore.proto",   "gateway.proto",
    "devgateway.proto",  "svcrpc.proto",        "connection_log.proto", "gwmanager.proto",
    "client_msg.proto",  "helper.proto",
};

}  // namespace

std::span<const std::string_view> SchemaFiles() { return kFiles; }

Result<void> RegisterSchemas() {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (std::string_view f : kFiles) {
    // Lookup follows the order of kFiles, so the error names the earliest missing file.
    if (pool->FindFileByName(std::string(f)) == nullptr) return Errorf("schema {} is not registered", f);
  }
  return Ok();
}

}  // namespace kx::svc
