// Watchers of key material whose events ask the token refresh task for an
// early refresh. On this platform only the no-op watcher exists.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "base/mutex.h"

namespace kx::sshutils::keywatch {

struct Event {};

// The stream a watcher delivers its events on. Safe from any thread.
class Events {
 public:
  class Subscription;

  // Calls `fn` on the sending thread for every event sent while the returned
  // subscription lives. `fn` must not subscribe or unsubscribe.
  [[nodiscard]] Subscription Subscribe(std::function<void(const Event&)> fn);
  // Delivers `ev` to the subscribers; false once the stream is closed.
  bool Send(const Event& ev);
  // Ends the stream; later sends are refused. A second close does nothing.
  void Close();
  bool IsClosed() const;

  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& o) noexcept {
      if (this != &o) {
        Reset();
        owner_ = std::move(o.owner_);
        id_ = o.id_;
      }
      return *this;
    }
    ~Subscription() { Reset(); }
    void Reset();

   private:
    friend class Events;
    std::weak_ptr<Events> owner_;
    uint64_t id_ = 0;
  };

 private:
  friend std::shared_ptr<Events> NewEvents();
  Events() = default;
  void Unsubscribe(uint64_t id);

  mutable Mutex mu_;
  std::weak_ptr<Events> self_;                                         // set once by NewEvents
  bool closed_ KX_GUARDED_BY(mu_) = false;
  uint64_t next_id_ KX_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void(const Event&)>> receivers_ KX_GUARDED_BY(mu_);
};

std::shared_ptr<Events> NewEvents();

class Keywatcher {
 public:
  virtual ~Keywatcher() = default;
  virtual void Close() = 0;
  virtual std::shared_ptr<Events> Watch() = 0;
};

// A watcher that never fires. Close closes its stream once; safe from any thread.
class noop final : public Keywatcher {
 public:
  noop() : out_(NewEvents()) {}
  void Close() override;
  std::shared_ptr<Events> Watch() override { return out_; }
  bool closed() const;

 private:
  mutable Mutex mu_;
  bool closed_ KX_GUARDED_BY(mu_) = false;
  const std::shared_ptr<Events> out_;
};

std::unique_ptr<Keywatcher> NewNoop();

}  // namespace kx::sshutils::keywatch
