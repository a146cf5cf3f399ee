// A task that serves a gRPC server until its context ends (the broker
// child's tunnel service, the client-trust-forwarding server). gRPC servers
// own their listening sockets, so the task holds the started server itself;
// ending the context shuts it down, which stops accepting and ends the calls
// in progress.
#pragma once

#include <memory>
#include <string>

#include "base/stream.h"
#include "tasks/task.h"

namespace grpc {
class Server;
}

namespace kx::tasks {

// `server` is built and started (its listening ports bound) by the caller.
std::unique_ptr<Task> NewGrpcTask(std::string name, std::unique_ptr<grpc::Server> server);

// Serves the connections `listener` accepts (a Unix socket, forwarded
// streams): gRPC cannot adopt a listening socket, so each accepted
// connection is handed to `server` (built and started without ports). The
// listener is closed when serving stops or the context ends; Run returns
// only when the context ends.
std::unique_ptr<Task> NewGrpcTask(std::string name, std::shared_ptr<Listener> listener,
                                  std::unique_ptr<grpc::Server> server);

}  // namespace kx::tasks
