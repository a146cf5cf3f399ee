/*
 * Converts buffered shell, SSH-login and account-conflict records into client events, and runs a
 * task that drains the on-disk event buffer to the platform. Init opens the buffer under open_mu_,
 * and AddEvent appends records from other threads under the same lock. Run loops: it waits on the
 * back-off, then syncEvents takes up to desiredBulkSize records, converts them, uploads them
 * through client_ and only then marks them committed. A batch whose upload fails is not committed
 * and is taken again in a later round. When Run ends, it closes the buffer and sets closed_, and
 * from then on AddEvent refuses records.
 */
#include "tasks/buffersync/buffersync.h"

#include "base/cleanup.h"
#include "base/errorf.h"
#include "base/interval.h"
#include "base/mutex.h"
#include "base/text.h"
#include "client/sdk/errors.h"
#include "localstore/engine.h"
#include "lib/log/logger.h"
#include "xbackoff/xbackoff.h"

namespace kx::tasks::buffersync {

namespace sdk = client::sdk;

// Picks the event type, time and details from each record's dynamic type and keeps input order;
// empty input gives an empty list. The first null or unrecognised record fails the whole call, and
// no partial list is returned.
Result<sdk::ServerEvents> shconnToClientEvents(const std::vector<lbuf::StoredMsg>& msgs) {
  sdk::ServerEvents out;
  out.Events.reserve(msgs.size());
  for (const auto& m : msgs) {
    sdk::ServerEvent ev;
    const shconn::ClientMsg* msg = m.Msg.get();
    if (auto* r = dynamic_cast<const shconn::CMStartShell*>(msg)) {
      ev.Type = "shell.start";
      ev.Time = r->Time.time;
      // Absent metadata becomes an empty map rather than an error.
      ev.Details = sdk::TermStartEvent{r->Session, r->Pid, r->Uid, r->Username, r->Metadata.value_or(std::map<std::string, std::string>{})};
    } else if (auto* r = dynamic_cast<const shconn::CMShellExec*>(msg)) {
      ev.Type = "shell.exec";
      ev.Time = r->Time.time;
      // The pid is converted to unsigned, so a pid of -1 arrives as UINT64_MAX.
      ev.Details = sdk::TermExecEvent{r->Session, uint64_t(r->Pid), r->Cmd, r->Args.value_or(std::vector<std::string>{})};
    } else if (auto* r = dynamic_cast<const shconn::CMShellOutput*>(msg)) {
      ev.Type = "shell.output";
      ev.Time = r->Time.time;
      // Absent data becomes an empty string, as it does for input below.
      ev.Details = sdk::TermStreamEvent{r->Session, r->Data.value_or("")};
    } else if (auto* r = dynamic_cast<const shconn::CMShellInput*>(msg)) {
      ev.Type = "shell.input";
      ev.Time = r->Time.time;
      ev.Details = sdk::TermStreamEvent{r->Session, r->Data.value_or("")};
    } else if (auto* r = dynamic_cast<const shconn::CMShellWinch*>(msg)) {
      ev.Type = "shell.winch";
      ev.Time = r->Time.time;
      ev.Details = sdk::TermWinchEvent{r->Session, r->Lines, r->Columns};
    } else if (auto* r = dynamic_cast<const shconn::CMSSHLogin*>(msg)) {
      ev.Type = "ssh.login";
      ev.Time = r->Time.time;
      ev.Details = sdk::SSHLoginEventDetails{r->User, r->Algo, r->FromAddr, r->Pubkey, r->AuthType, r->CertId};
    } else if (auto* r = dynamic_cast<const shconn::CMAccountConflict*>(msg)) {
      ev.Type = "account.conflict";
      ev.Time = r->Time.time;
      // Any kind containing "group" (e.g. "foreign_group") selects the group attribute name;
      // "foreign_account" selects the user one.
      bool group = r->Kind.find("group") != std::string::npos;
      ev.Details = sdk::AccountConflictEventDetails{r->Kind,    r->ObjectId, group ? "windows_group_name" : "windows_user_name",
                                                    r->Name,    r->Account,  r->Sid,
                                                    r->OwnerObjectId};
    } else {
      // A null message is shown as "<nil>"; a message that cannot be encoded is shown as
      // "<unencodable>".
      std::string shown = "<nil>";
      if (msg) shown = msg->Bytes().value_or(std::string("<unencodable>"));
      return Errorf("Unknown shcomm type: {}", Quote(shown));
    }
    out.Events.push_back(std::move(ev));
  }
  return out;
}

namespace {

class bufferSync final : public TaskBase<BufferTask> {
 public:
  // A missing buffer clock falls back to the system clock, and a non-positive pace falls back to
  // ScaledInterval of 15 s.
  bufferSync(std::string file, sdk::BufferSyncClient* client, Deps deps)
      : TaskBase("bufferSync", deps.clock, deps.rand),
        buffer_file_(std::move(file)),
        client_(client),
        buffer_clock_(deps.buffer_clock ? deps.buffer_clock : &SystemClock()),
        pace_(deps.pace > Duration(0) ? deps.pace : ScaledInterval(std::chrono::seconds(15))) {}

  // The stored context is what Run uses later for every sleep, consume and upload.
  kx::Result<void> Init(const Context& ctx) override {
    ctx_ = ctx;
    MutexLock l(open_mu_);
    lbuf_ = std::make_unique<lbuf::Lbuf>(buffer_file_, *buffer_clock_);
    if (auto st = lbuf_->Open(); !st) {
      // Only a lock held elsewhere points at another running agent.
      log_.WithField("err", st.error())
          .WithField("path", buffer_file_)
          .Error(Is(st.error(), localstore::kErrTimeout) ? "Failed open buffer database: Check if kxtd is already running."
                                                        : "Failed open buffer database");
      // Dropping the failed buffer makes AddEvent report "not open" and makes Run return at once.
      lbuf_.reset();
      return st;
    }
    return Ok();
  }

  // Fails before a successful Init and after Run has closed the buffer. A store error is logged
  // with the record's encoded bytes (empty if unencodable) and is returned.
  kx::Result<void> AddEvent(const shconn::ClientMsg& msg) override {
    // Other tasks add events while this one starts or ends.
    MutexLock l(open_mu_);
    if (!lbuf_ || closed_) return Error("event buffer is not open");
    auto st = lbuf_->AddEvent(msg);
    if (!st) {
      log_.WithField("err", st.error())
          .WithField("msg", msg.Bytes().value_or(std::string()))
          .Error("failed to Add Event");
    }
    return st;
  }

  void Run() override {
    // Runs on every exit path, including the early return after a failed Init. closed_ is set
    // under the lock, so a concurrent AddEvent cannot write to a closed buffer.
    Cleanup close_at_end([this] {
      MutexLock l(open_mu_);
      if (lbuf_) (void)lbuf_->Close();
      closed_ = true;
    });
    if (!lbuf_) return;
    // The EventsAPI profile (its start may be set), on this task's clock and generator.
    auto backoff = xbackoff::Profile(pace_, std::chrono::seconds(600), *clock_, *rand_);
    while (true) {
      // Each round sleeps first, so the first upload happens one interval after start; a done
      // context ends Run here.
      if (!clock_->Sleep(ctx_, backoff->NextBackOff())) return;
      auto st = syncEvents();
      if (st) {
        // After a success, the next wait returns to the starting interval.
        backoff->Reset();
        continue;
      }
      // Errors caused by the task's own stop end Run quietly; any other error is logged, and the
      // round is retried after a longer wait.
      if (ctx_.Done() && (Is(st.error(), kErrCanceled) || Is(st.error(), kErrDeadlineExceeded))) return;
      log_.WithError(st.error()).Error("sync events failed");
    }
  }

 private:
  kx::Result<void> syncEvents() {
    // Blocks until records exist or the context ends, which is how an idle task waits for new
    // records.
    auto msgs = lbuf_->Consume(ctx_, desiredBulkSize);
    if (!msgs) {
      if (!ctx_.Done()) log_.WithError(msgs.error()).Error("syncEvents: lbuf.Consume failed");
      return msgs.error();
    }
    auto events = shconnToClientEvents(*msgs);
    if (!events) {
      log_.WithError(events.error()).Error("syncEvents: shconnToClientEvents failed");
      return events.error();
    }
    // Bound to the task: a stop ends a stalled upload at once, and the batch,
    // not acknowledged, stays in the buffer for the next start.
    if (auto st = client_->ServerEvents(ctx_, *events); !st) {
      // The raw error is returned on stop, so Run's cancel/deadline check still matches it.
      if (ctx_.Done()) return st;
      Error err = sdk::WithRequestContext(st.error());
      log_.WithError(err).WithField("len", msgs->size()).Error("syncEvents: client.ServerEvents failed");
      return err;
    }
    // Records are committed only after the platform accepted them; a failure here is logged and
    // returned like the others.
    if (auto st = lbuf_->Committed(*msgs); !st) {
      log_.WithError(st.error()).WithField("len", msgs->size()).Error("syncEvents: lbuf.Committed failed");
      return st;
    }
    return Ok();
  }

  const std::string buffer_file_;
  Mutex open_mu_;
  // Set only in Init, which may overlap AddEvent (hence the lock there); Run
  // reads it unlocked, after Init.
  std::unique_ptr<lbuf::Lbuf> lbuf_;
  // Set by Run's cleanup; AddEvent checks it under the same lock.
  bool closed_ KX_GUARDED_BY(open_mu_) = false;
  // Not owned; the caller keeps it alive for the task's life.
  sdk::BufferSyncClient* const client_;
  Context ctx_;
  // Passed to the buffer; it is separate from the task's clock that paces uploads.
  Clock* const buffer_clock_;
  const Duration pace_;
};

}  // namespace

std::unique_ptr<BufferTask> New(std::string bufferFile, sdk::BufferSyncClient* client, Deps deps) {
  return std::make_unique<bufferSync>(std::move(bufferFile), client, deps);
}

}  // namespace kx::tasks::buffersync
