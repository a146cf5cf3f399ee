// Test helper: an Agent served on a Unix socket, for ssh-add and ssh.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/stream.h"
#include "lib/ssh/agent.h"

namespace kx::ssh::testing {

// Serves `agent` on a Unix socket until destroyed.
class AgentSocket {
 public:
  AgentSocket(Agent& agent, const std::string& path) : agent_(agent) {
    auto l = ListenUnix(path);
    if (!l) return;
    l_ = std::move(*l);
    t_ = std::jthread([this] {
      std::vector<std::jthread> conns;
      while (auto s = l_->Accept(ctx_.first)) {
        conns.emplace_back([this, s = std::shared_ptr<Stream>(std::move(*s))] {
          last_ = ServeAgent(ctx_.first, agent_, *s);
          (void)s->Close();
        });
      }
    });
  }
  ~AgentSocket() {
    ctx_.second();
    if (l_) (void)l_->Close();
  }
  bool ok() const { return l_ != nullptr; }

 private:
  Agent& agent_;
  std::unique_ptr<Listener> l_;
  std::pair<Context, CancelFunc> ctx_ = WithCancel(Context::Background());
  Result<void> last_;
  std::jthread t_;
};

}  // namespace kx::ssh::testing
