// The hand-over of session-log frames from the reading task to a writer task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace connection_log {
class Frame;
}

namespace kx::kxt::gateways {

struct FrameDeleter {
  void operator()(connection_log::Frame* f) const;
};
using FramePtr = std::unique_ptr<connection_log::Frame, FrameDeleter>;

// Where exported text goes: standard output or an output file.
using WriteFunc = std::function<Result<void>(std::string_view)>;

// A queue of one slot: Send waits until the writer has taken the previous
// frame, so the reader never runs more than one frame ahead. Closed by the
// reading side; a writer that gives up drains it (Drain) so Send never blocks
// on a writer that has gone. Safe for one sender and one receiver.
class FrameQueue {
 public:
  // False when the context ended or the queue was closed first; the frame is dropped.
  bool Send(const Context& ctx, FramePtr frame);
  // The next frame; none once closed and empty, or when the context ends.
  std::optional<FramePtr> Receive(const Context& ctx);
  void Close();
  // Takes and drops frames until the queue is closed or the context ends.
  void Drain(const Context& ctx);

 private:
  Mutex mu_;
  CondVar cv_;
  std::optional<FramePtr> slot_ KX_GUARDED_BY(mu_);
  bool closed_ KX_GUARDED_BY(mu_) = false;
};

}  // namespace kx::kxt::gateways
