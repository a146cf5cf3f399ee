/*
 * Keeps header fields in a list with case-insensitive name matching, checks header fields before
 * sending, and formats sizes and durations. It also runs a client exchange under a time-out
 * through the transport. Client::Do gives an in-memory answer one fixed deadline. A streamed
 * answer instead gets a watchdog thread that cancels the exchange once no chunk has arrived for
 * the whole time-out. Both paths replace req.ctx, and the streamed path also replaces
 * req.body_sink, for the call only, and put them back before returning. An error from the caller's
 * own context is returned in preference to the client's time-out error.
 */
#include "cachedhttp/http.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "base/text.h"
#include "base/threads.h"
#include "base/urlmask.h"

namespace kx::cachedhttp {
namespace {

// The length check comes first, so strncasecmp never reads past the shorter view; "content-type"
// and "Content-Type" match, but "Content-Typ" does not.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

const Error kErrBodyTooLarge = Error::Sentinel("answer body too large");

Result<void> CheckHeader(const Header& header) {
  // The explicit length 3 keeps the NUL; built from the plain literal, the view would end at the
  // NUL and hold only CR and LF.
  constexpr std::string_view kBad("\r\n\0", 3);
  for (const auto& [name, value] : header.All()) {
    // A colon is refused in names too, because when the field is written it would end the name
    // early.
    if (name.empty() || name.find_first_of(kBad) != std::string::npos || name.find(':') != std::string::npos) {
      return Error(fmt::format("invalid header field name {}", Quote(name)));
    }
    if (value.find_first_of(kBad) != std::string::npos) {
      return Error(fmt::format("invalid value of header field {}: it holds CR, LF or NUL", Quote(name)));
    }
  }
  return Ok();
}

void Header::Set(std::string_view name, std::string value) {
  // Every field of that name is removed, in any case, before the new one is appended, so the field
  // ends up once and last in the order.
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Del(std::string_view name) {
  // Removes all matches, not just the first.
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) return f.second;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) return true;
  }
  return false;
}

// Uses the largest unit that divides exactly: 4194304 gives "4 MiB", 65536 gives "64 KiB", 1536
// gives "1536 B" (1536 % 1024 is 512), and 0 gives "0 B".
std::string SizeText(size_t n) {
  if (n >= (size_t(1) << 20) && n % (size_t(1) << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n >= 1024 && n % 1024 == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} B", n);
}

std::string DurationText(Duration d) { return FormatDuration(d); }

std::string Timing::String() const {
  return fmt::format(
      "{{DNSLookup:{} TCPConnection:{} TLSHandshake:{} ServerProcessing:{} ContentTransfer:{} "
      "NameLookup:{} Connect:{} Pretransfer:{} StartTransfer:{} Total:{}}}",
      DurationText(DNSLookup), DurationText(TCPConnection), DurationText(TLSHandshake),
      DurationText(ServerProcessing), DurationText(ContentTransfer), DurationText(NameLookup),
      DurationText(Connect), DurationText(Pretransfer), DurationText(StartTransfer), DurationText(Total));
}

Result<Response> Client::doStreamed(Request& req) const {
  using Steady = std::chrono::steady_clock;
  Context parent = req.ctx;
  auto [ctx, cancel] = WithCancel(parent);
  // Tick counts are held in an atomic because the sink wrapper writes them on the transport's
  // thread while the watchdog reads them on its own.
  std::atomic<Steady::rep> last_progress{Steady::now().time_since_epoch().count()};
  std::atomic<bool> stalled{false};
  BodySink sink = req.body_sink;
  // The wrapper captures locals by reference; this holds because the watchdog is joined and the
  // sink restored before this frame returns.
  req.body_sink = [&](const Response& head, std::string_view chunk) {
    last_progress = Steady::now().time_since_epoch().count();
    return sink(head, chunk);
  };
  req.ctx = ctx;
  // Ends the exchange once nothing has arrived for the whole time-out.
  const Duration tick = std::clamp<Duration>(timeout_ / 10, std::chrono::milliseconds(10), std::chrono::seconds(1));
  ThreadGroup watchdog;
  watchdog.Go([&](const Context& stop) {
    // The loop ends when the group is cancelled after RoundTrip returns, or after the watchdog
    // cancels the exchange.
    while (!stop.WaitFor(tick)) {
      if (Steady::now() - Steady::time_point(Steady::duration(last_progress.load())) > timeout_) {
        stalled = true;
        cancel();
        return;
      }
    }
  });
  auto r = transport_->RoundTrip(req);
  // The watchdog is stopped and joined before anything is restored, so it no longer reads
  // last_progress or calls cancel.
  watchdog.Cancel();
  watchdog.Join();
  req.ctx = parent;
  req.body_sink = std::move(sink);
  // Releases the derived context once the exchange is over.
  cancel();
  // The caller's own cancellation or deadline is reported as-is, even if the watchdog also fired.
  if (!r && parent.Done()) return *parent.Err();
  if (!r && stalled) {
    return Error(fmt::format("{} {}: Client.Timeout exceeded ({} without data)", req.method, MaskURLPassword(req.url),
                             DurationText(timeout_)));
  }
  return r;
}

Result<Response> Client::Do(Request& req) const {
  KX_TRY(CheckHeader(req.header));
  if (req.body_sink) return doStreamed(req);
  Context parent = req.ctx;
  // Here the whole exchange, body included, must finish within timeout_.
  auto [ctx, cancel] = WithTimeout(parent, timeout_);
  req.ctx = ctx;
  auto r = transport_->RoundTrip(req);
  req.ctx = parent;
  // This is computed before cancel() below, which would otherwise make ctx Done in every case.
  const bool timed_out = !r && ctx.Done() && !parent.Done();
  cancel();
  if (!r && parent.Done()) return *parent.Err();
  if (timed_out) {
    // Not the caller's deadline: keep it apart from context errors.
    return Error(fmt::format("{} {}: Client.Timeout exceeded ({})", req.method, MaskURLPassword(req.url),
                             DurationText(timeout_)));
  }
  return r;
}

}  // namespace kx::cachedhttp
