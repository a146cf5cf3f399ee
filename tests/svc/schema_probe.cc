// A program linked like the agent that names none of the generated types: it
// must still find every schema of the remote-access protocols in the pool.
#include <cstdio>
#include <string>

#include <google/protobuf/descriptor.h>

int main() {
  const char* const files[] = {
      "tunnel.proto",  "tunnelmanager.proto", "odstore.proto",   "gateway.proto", "devgateway.proto",
      "svcrpc.proto",  "connection_log.proto", "gwmanager.proto", "client_msg.proto", "helper.proto",
  };
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  int missing = 0;
  for (const char* f : files) {
    const google::protobuf::FileDescriptor* fd = pool->FindFileByName(f);
    if (fd == nullptr) {
      std::fprintf(stderr, "schema %s is not registered\n", f);
      ++missing;
      continue;
    }
    std::printf("%s: package %s, %d messages, %d enums, %d services\n", f, fd->package().c_str(),
                fd->message_type_count(), fd->enum_type_count(), fd->service_count());
  }
  if (pool->FindMessageTypeByName("tunnel.TransportData") == nullptr ||
      pool->FindServiceByName("tunnel.RDPTunnel") == nullptr) {
    std::fprintf(stderr, "types missing by full name\n");
    ++missing;
  }
  return missing == 0 ? 0 : 1;
}
