// The event-upload task: takes up to 100 records at a time from the event
// buffer, sends them to the platform as client events, and deletes them only
// after the platform accepted the batch (delivery at least once).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "client/sdk/client.h"
#include "lbuf/lbuf.h"
#include "shconn/shconn.h"
#include "tasks/task.h"

namespace kx::tasks::buffersync {

// The most records taken and sent at once.
inline constexpr int desiredBulkSize = 100;

class BufferTask : public Task {
 public:
  // Adds a record to the buffer; safe from any thread once Init succeeded.
  virtual kx::Result<void> AddEvent(const shconn::ClientMsg& msg) = 0;
};

struct Deps {
  Clock* clock = nullptr;         // paces uploads (the EventsAPI back-off)
  Random* rand = nullptr;         // its jitter
  Clock* buffer_clock = nullptr;  // paces the buffer's cleanup
  Duration pace{0};               // the first wait between uploads; zero: 15 s
};

// `client` must outlive the task. A task discarded without running closes
// the buffer it opened, so its files are not left locked.
std::unique_ptr<BufferTask> New(std::string bufferFile, client::sdk::BufferSyncClient* client, Deps deps = {});

// Records to client events, in order.
Result<client::sdk::ServerEvents> shconnToClientEvents(const std::vector<lbuf::StoredMsg>& msgs);

}  // namespace kx::tasks::buffersync
