#include "localkx/enroll/enroll.h"

#include <cctype>
#include <chrono>
#include <utility>

#include "base/clock.h"
#include "base/errorf.h"
#include "base/text.h"
#include "keyring/keyring.h"
#include "localkx/device/device.h"

namespace kx::localkx::enroll {

namespace sdk = client::sdk;
using state::State;
using state::TeamPtr;
using state::TeamState;

namespace {

// A URL split along the generic syntax: scheme ":" ["//" authority] path
// ["?" query] ["#" fragment]. A scheme without "//" keeps the rest opaque.
struct URL {
  std::string scheme;
  std::string opaque;
  bool has_authority = false;
  std::string authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string String() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (!opaque.empty()) {
      out += opaque;
    } else {
      if (has_authority || !authority.empty()) out += "//" + authority;
      if (!path.empty() && !path.starts_with("/") && !authority.empty()) out += "/";
      out += path;
    }
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
  }
};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Each "%" must be followed by two hex digits. "%4" at the end of the text fails because i + 2
// reaches the size.
Result<void> CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      // substr clips at the end, so the quoted text is at most three characters long.
      return Errorf("invalid URL escape {}", Quote(s.substr(i, 3)));
    }
  }
  return Ok();
}

// Works in a fixed order: reject control bytes, cut the fragment, take the scheme, cut the query,
// then split authority from path. The '#' is cut first, so a "?" after it stays part of the
// fragment.
Result<URL> ParseURL(const std::string& raw) {
  auto fail = [&](const Error& e) { return e.Wrap(fmt::format("parse {}", Quote(raw))); };
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return fail(Error("invalid control character in URL"));
  }
  URL u;
  // Each stage shortens rest, and whatever is left at the end becomes the path.
  std::string rest = raw;
  if (auto h = rest.find('#'); h != std::string::npos) {
    u.fragment = rest.substr(h + 1);
    rest.resize(h);
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return fail(Error("missing protocol scheme"));
      u.scheme = rest.substr(0, i);
      for (char& ch : u.scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    u.query = rest.substr(q + 1);
    rest.resize(q);
  }
  // For example "mailto:x" keeps "x" as opaque, with no authority and no escape check.
  if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque = rest;
    return u;
  }
  if (u.scheme.empty() && !rest.starts_with("/")) {
    // A relative path may not hold a colon in its first segment.
    auto colon = rest.find(':');
    // find('/') returns npos when there is no slash, so any colon in a slash-free relative path
    // fails here.
    if (colon != std::string::npos && colon < rest.find('/')) {
      return fail(Error("first path segment in URL cannot contain colon"));
    }
  }
  if (rest.starts_with("//")) {
    u.has_authority = true;
    rest = rest.substr(2);
    auto slash = rest.find('/');
    u.authority = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash);
    // Only the host:port part after any "user@" is checked for a port.
    std::string_view hostport = u.authority;
    if (auto at = hostport.rfind('@'); at != std::string_view::npos) hostport = hostport.substr(at + 1);
    // For a bracketed IPv6 host only a "]:" starts the port, because the colons inside the
    // brackets belong to the address.
    size_t colon = hostport.starts_with("[") ? hostport.find("]:") : hostport.rfind(':');
    if (colon != std::string_view::npos) {
      std::string_view port = hostport.substr(colon + (hostport.starts_with("[") ? 2 : 1));
      for (char c : port) {
        // An empty port, as in "h:", passes because the loop has nothing to reject.
        if (c < '0' || c > '9') return fail(Errorf("invalid port {} after host", Quote(std::string(":") + std::string(port))));
      }
    }
    if (auto st = CheckEscapes(u.authority); !st) return fail(st.error());
  }
  if (auto st = CheckEscapes(rest); !st) return fail(st.error());
  u.path = rest;
  return u;
}

Result<std::string> GatherDeviceInfo(const Context& ctx) {
  auto dev = device::Current(device::Options{});
  KX_TRY(dev->Gather(ctx, device::GatherMode::kClient));
  return dev->JSON();
}

uint64_t NowUnix() {
  // Whole seconds since the Unix epoch, read from the shared SystemClock.
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(SystemClock().Now().time_since_epoch()).count());
}

state::Time StateTime(SystemTime t) {
  // A default-constructed SystemTime marks an unset credential time and maps to the state's zero
  // time.
  if (t == SystemTime{}) return state::Time::Zero();
  return state::Time::At(t);
}

}  // namespace

Result<std::string> MungePlatformURL(const std::string& input) {
  KX_ASSIGN_OR_RETURN(URL u, ParseURL(input));
  if (u.scheme.empty() && u.authority.empty() && !u.has_authority) {
    // Nothing to name a host: "/v1" made of it would read back as a host name.
    if (u.path.empty()) return Errorf("invalid platform URL {:?}: no host", input);
    KX_ASSIGN_OR_RETURN(u, ParseURL("https://" + u.path));
  }
  // Only an empty or "/" path is replaced, so "/api" stays "/api" and output already ending in
  // "/v1" is unchanged when normalised again.
  if (!u.path.ends_with("/v1") && (u.path.empty() || u.path == "/") && u.opaque.empty()) u.path = "/v1";
  return u.String();
}

Result<TeamPtr> Exec(const Context& ctx, UI& ui, const Options& opts) {
  // Exec and ExecToken only get a client for the URL from the UI and hand it to the flow functions
  // below.
  KX_ASSIGN_OR_RETURN(auto client, ui.EnrollmentClient(opts.Url));
  return Enroll(ctx, ui, *client, opts);
}

Result<void> ExecToken(const Context& ctx, UI& ui, const TokenOptions& opts) {
  KX_ASSIGN_OR_RETURN(auto client, ui.EnrollmentClient(opts.Url));
  return EnrollToken(ctx, ui, *client, opts);
}

Result<TeamPtr> Enroll(const Context& ctx, EnrollUI& ui, sdk::DeviceEnrollmentClient& client, const Options& opts) {
  ui.AddAccountUpdateState(AA_GATHER_DEVICE_INFO);
  KX_ASSIGN_OR_RETURN(std::string info, GatherDeviceInfo(ctx));
  ui.AddAccountUpdateState(AA_CONTACT_PLATFORM);
  KX_ASSIGN_OR_RETURN(sdk::EnrollDevice pending,
                      client.EnrollDevice(ctx, sdk::EnrollDeviceOptions{"client", opts.TeamHint, info}));
  // This check runs before OpenUrl, so an answer without the URL opens nothing and saves nothing.
  if (pending.complete_enrollment_url.empty()) {
    return Error("client device enrollment: complete_enrollment_url missing.");
  }
  ui.AddAccountUpdateState(AA_BROWSER_WAIT);
  ui.OpenUrl(pending.complete_enrollment_url, "complete enrollment");
  // Blocks until the platform reports the enrollment complete or ctx ends. A cancel here returns
  // before any state is loaded or saved.
  KX_TRY(pending.WaitForCompleted(ctx));
  ui.AddAccountUpdateState(AA_SAVING);
  KX_ASSIGN_OR_RETURN(sdk::Options copts, ui.ClientOptions(ctx));
  KX_ASSIGN_OR_RETURN(sdk::BearerTokenResp tok, pending.Token(ctx));
  auto api = sdk::New(sdk::NewStaticTokenSource(tok.bearer_token), opts.Url, copts);
  KX_ASSIGN_OR_RETURN(sdk::TokenInfo info_resp, api->TokenInfo(ctx));
  KX_ASSIGN_OR_RETURN(State st, ui.StateIgnoreOptions());

  // Tokens already in the loaded state are sealed when the secret box asks for it, so the single
  // Save below writes them sealed as well.
  KX_ASSIGN_OR_RETURN(auto box, keyring::GetSecretBox(ctx));
  if (box->EncryptsTokens()) KX_TRY(st.EncryptTokensForState(ctx, *box));
  auto team = std::make_shared<TeamState>();
  team->Name = info_resp.team;
  team->User = info_resp.Username;
  team->Url = opts.Url;
  team->LastUsed = NowUnix();
  // Each DM credential starts out holding the plain private key in RawPrivateKey.
  for (const auto& c : tok.credentials) {
    team->DMCredentials.push_back(state::DMCredential{c.group_id, c.group_name, c.certificate, c.private_key,
                                                      StateTime(c.not_valid_before), StateTime(c.not_valid_after),
                                                      c.fingerprint});
  }
  KX_TRY(team->SetToken(ctx, tok.bearer_token));
  for (auto& c : team->DMCredentials) {
    // The key is copied first because SetPrivateKey replaces the very field it would otherwise be
    // reading.
    std::string plain = c.RawPrivateKey;
    KX_TRY(c.SetPrivateKey(ctx, plain));
  }
  // A duplicate account makes this fail unless opts.Force is set. Progress then ends at AA_SAVING
  // and the file is left untouched.
  KX_TRY(st.AddTeam(team, opts.Force));
  if (opts.SetDefault) st.DefaultTeamID = team->ID;
  KX_TRY(st.Save(ctx));
  ui.AddAccountUpdateState(AA_COMPLETED);
  return team;
}

// Unlike Enroll, this path reports no progress, opens no browser, takes no DM credentials, never
// sets User and never forces. The team name comes from the options, not from the platform.
Result<void> EnrollToken(const Context& ctx, EnrollUI& ui, sdk::DeviceEnrollmentClient& client,
                         const TokenOptions& opts) {
  KX_ASSIGN_OR_RETURN(std::string info, GatherDeviceInfo(ctx));
  KX_ASSIGN_OR_RETURN(sdk::BearerTokenResp tok, client.EnrollDeviceWithToken(
                                                    ctx, sdk::EnrollDeviceTokenOptions{"client", opts.TeamName, info,
                                                                                       opts.Token}));
  KX_ASSIGN_OR_RETURN(State st, ui.StateIgnoreOptions());
  auto team = std::make_shared<TeamState>();
  team->Name = opts.TeamName;
  team->Url = opts.Url;
  team->LastUsed = NowUnix();
  KX_TRY(team->SetToken(ctx, tok.bearer_token));
  KX_TRY(st.AddTeam(team, false));
  if (opts.SetDefault) st.DefaultTeamID = team->ID;
  return st.Save(ctx);
}

void ConfirmSlot::Put(ConfirmResult r) {
  MutexLock l(mu_);
  // Later answers are dropped, so a waiter always sees the first one.
  if (answer_) return;
  answer_ = std::move(r);
  cv_.SignalAll();
}

std::optional<ConfirmResult> ConfirmSlot::Wait(const Context& ctx) {
  // The callback takes mu_ before signalling. A cancel therefore cannot fall between the waiter's
  // predicate check and its sleep. reg keeps the registration for the whole wait.
  DoneRegistration reg = ctx.OnDone([this] {
    MutexLock l(mu_);
    cv_.SignalAll();
  });
  MutexLock l(mu_);
  cv_.Wait(mu_, [&] {
    mu_.AssertHeld();
    return answer_.has_value() || ctx.Done();
  });
  // The context's end wins a tie, as the question is then moot.
  if (ctx.Done()) return std::nullopt;
  return answer_;
}

// Takes the first team with a matching ID. An unknown ID fails before anyone is asked.
Result<void> RemoveByID(const Context& ctx, State& st, const std::string& teamID, bool forceYes,
                        UnenrollConfirmer& confirm) {
  TeamPtr team;
  for (const auto& t : st.Teams) {
    if (t->ID == teamID) {
      team = t;
      break;
    }
  }
  if (!team) return Errorf("no team with ID {} found", Quote(teamID));
  if (!forceYes) {
    auto slot = confirm.ConfirmUnenrollFromTeam(ctx, st.DescribeTeam(*team));
    std::optional<ConfirmResult> answer = slot->Wait(ctx);
    // A nullopt answer means ctx ended, and the context's own error is wrapped into the message.
    if (!answer) return Errorw(*ctx.Err(), "unenrollment cancelled: {}", ctx.Err()->Message());
    if (answer->Err) {
      // A cancelled prompt keeps kErrCanceled in the chain, and its message is just "unenrollment
      // cancelled". Other errors add their own text after a colon.
      if (answer->Err->Is(kErrCanceled)) return answer->Err->Embed("unenrollment cancelled");
      return Errorw(*answer->Err, "unenrollment cancelled: {}", answer->Err->Message());
    }
    if (!answer->Result) return Error("unenrollment cancelled by user");
  }
  // State is saved only once removal is confirmed or forced. The platform is never contacted.
  st.RemoveTeamByID(teamID);
  return st.Save(ctx);
}

}  // namespace kx::localkx::enroll
