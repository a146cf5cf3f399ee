/*
 * Runs one command's session. State is loaded once behind a call_once guard, and the current team
 * is taken from it. Clients are built lazily and kept in mutex-guarded members. DeviceClient
 * builds a client from the team's decrypted device token and, once its refresh time has passed,
 * refreshes that token inside withStateLock. Client then calls ensureLogin, which runs a browser
 * login under the same file lock when the client token is missing or expired. TeamClient uses
 * either a token forwarded over the trust-forwarding socket, read through an encrypted two-minute
 * disk cache, or the logged-in user's token.
 */
#include "kxt/kxtui.h"

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "base/cleanup.h"
#include "base/filelock.h"
#include "base/json.h"
#include "base/text.h"
#include "browser/browser.h"
#include "client/sdk/binding.h"
#include "client/useragent/useragent.h"
#include "client_trust_forwarding/client/client.h"
#include "client_trust_forwarding/client_trust_forwarding.h"
#include "client_trust_forwarding/client_trust_forwarding.pb.h"
#include "keyring/keyring.h"
#include "kxt/cli.h"
#include "kxt/config/config.h"
#include "lib/log/logger.h"
#include "localkx/device/device.h"
#include "localstore/dcache/dcache.h"
#include "xbackoff/xbackoff.h"

namespace kx::kxt {

using localkx::state::TeamPtr;
using localkx::state::TeamState;
namespace sdk = client::sdk;

namespace {

// This is the default deviceInfo. It gathers the current device record in client mode and returns
// it as JSON text. An empty encoding is reported as an error rather than sent on.
Result<std::string> GatherClientDevice(const Context& ctx) {
  auto dev = localkx::device::Current({});
  KX_TRY(dev->Gather(ctx, localkx::device::GatherMode::kClient));
  std::string js = dev->JSON();
  if (js.empty()) return Error("encode the device record");
  return js;
}

// True when the time is unset or strictly before now. So an unset expiry counts as already passed:
// a token with no recorded expiry is never valid, and a missing TokenRefreshAfter forces a
// refresh.
bool After(SystemTime now, const localkx::state::Time& t) { return t.IsZero() || now > t.at->time; }

}  // namespace

// Tests may replace deviceInfo before the first client is built.
kxtui::kxtui(const flag::CliContext& c, const Context& ctx) : ctx_(c), context_(ctx) { deviceInfo = GatherClientDevice; }

Error kxtui::ErrorAndExit(const Error& err) { return NewExitError("error: " + err.Message() + "\n", 1); }

Result<localkx::state::State*> kxtui::load(bool hints) {
  // Only the first caller runs the loader. So the hints flag of whichever of State or
  // StateIgnoreOptions runs first applies for the whole session, and a failure is remembered and
  // returned to every later caller rather than retried.
  std::call_once(loadStateOnce, [&] {
    std::string instance, team, account;
    if (hints) {
      instance = ctx_.String("instance");
      team = ctx_.String("team");
      account = ctx_.String("account");
    }
    auto [st, err] = localkx::state::State::NewWithPreferredTeamHints(context_, "", instance, team, account);
    if (err) {
      // Stored already wrapped as an exit error, so every caller can return it as is.
      loadError = ErrorAndExit(*err);
    } else {
      clientState = std::move(st);
    }
  });
  if (loadError) return *loadError;
  // Points into the optional owned by the session, so it stays valid only as long as the kxtui
  // object.
  return &*clientState;
}

Result<localkx::state::State*> kxtui::State() { return load(true); }
Result<localkx::state::State*> kxtui::StateIgnoreOptions() { return load(false); }

Result<TeamPtr> kxtui::currentTeam() {
  KX_ASSIGN_OR_RETURN(localkx::state::State * st, State());
  KX_ASSIGN_OR_RETURN(TeamPtr team, st->Current());
  // A state with no current team becomes errNoEnrolledTeam, so callers never receive a null
  // TeamPtr.
  if (!team) return errNoEnrolledTeam;
  return team;
}

Result<TeamPtr> kxtui::findTeam(std::string_view team, std::string_view instance) {
  // Both load variants share one load, so if State ran first, the hinted state is what gets
  // searched here.
  KX_ASSIGN_OR_RETURN(localkx::state::State * st, StateIgnoreOptions());
  return st->Find(team, instance);
}

Result<void> kxtui::UseTeam(const std::string& name) {
  KX_ASSIGN_OR_RETURN(TeamPtr team, findTeam(name, ctx_.String("instance")));
  if (!team) return errNoEnrolledTeam;
  KX_ASSIGN_OR_RETURN(localkx::state::State * st, StateIgnoreOptions());
  // Only the default team id changes, and the state is saved at once.
  st->DefaultTeamID = team->ID;
  return st->Save(context_);
}

// Every value comes from the configuration read through the command's flags, and certificate
// verification is always on. For example, TimeoutSeconds 30 becomes a 30 s ClientTimeout.
Result<sdk::Options> kxtui::ClientOptions(const Context&) {
  client::useragent::Builder& ua = client::useragent::DefaultKXT();
  KX_ASSIGN_OR_RETURN(config::Config cfg, getConfig(ctx_));
  sdk::Options o;
  o.UserAgentBuilder = &ua;
  o.TLSInsecureSkipVerify = false;
  o.TLSUseBundledCAs = cfg.Network.TLSUseBundledCAs.ValueBool();
  o.ForwardProxy = cfg.Network.ForwardProxy.ValueString();
  o.DisconnectedMode = cfg.Beta.DisconnectedMode.ValueBool();
  o.ClientTimeout = std::chrono::seconds(cfg.Client.TimeoutSeconds.ValueInt64());
  return o;
}

Result<std::shared_ptr<sdk::DeviceEnrollmentClient>> kxtui::EnrollmentClient(const std::string& url) {
  KX_ASSIGN_OR_RETURN(sdk::Options o, ClientOptions(context_));
  return sdk::NewClientEnrollmentClient(url, o);
}

void kxtui::OpenUrl(const std::string& url, const std::string& actionDescription) {
  // If the browser cannot be opened, the URL is printed so the user can open it. The waiting
  // notice is printed in both cases.
  if (auto r = browser::OpenURL(url); !r) {
    std::fprintf(stderr, "Failed to open default browser: %s\n\nPlease open this URL in your browser to %s:\n\n    %s\n\n",
                 r.error().Message().c_str(), actionDescription.c_str(), url.c_str());
  }
  std::fprintf(stderr, "Waiting on browser...\n");
}

void kxtui::AddAccountUpdateState(AddAccountStatus status) {
  // Only the saving stage is reported; other enrollment stages print nothing.
  if (status == localkx::enroll::AA_SAVING) std::fprintf(stderr, "Browser enrollment completed successfully.\n");
}

Result<void> kxtui::withStateLock(
    const TeamPtr& team, const std::function<Result<void>(localkx::state::State&, TeamState&)>& fn) {
  // The lock file sits in the data directory shared by client processes. The directory is created
  // first, with errors ignored, so Open has a place for the file.
  const std::string path = (std::filesystem::path(appdir::Current.Data) / "state.lockfile").string();
  std::error_code ec;
  std::filesystem::create_directories(appdir::Current.Data, ec);
  KX_ASSIGN_OR_RETURN(FileLock lock, FileLock::Open(path));
  // Unless a test supplies lockBackOff, retries are spaced by a profile built from 100 ms and 10
  // s.
  std::unique_ptr<xbackoff::BackOff> backoff =
      lockBackOff ? lockBackOff()
                  : xbackoff::Profile(std::chrono::milliseconds(100), std::chrono::seconds(10), *clock, GlobalRand());
  const SystemTime first = clock->Now();
  bool told = false;
  // The first attempt is never timed out. Later attempts give up once more than lockTimeout has
  // passed since the first; with the default 900 s, a wait of 901 s fails with an error naming the
  // lock path.
  for (bool again = false;; again = true) {
    if (again && clock->Now() - first > lockTimeout) return Error("timeout waiting for lock on " + path);
    KX_ASSIGN_OR_RETURN(bool taken, lock.TryLock());
    if (taken) {
      // State is re-read from disk under the lock, so anything another process saved while this
      // one waited is kept. The team is found again by id, and a team removed meanwhile gives
      // errNoEnrolledTeam.
      auto fresh = localkx::state::State::LoadState(context_, "");
      if (!fresh) return fresh.error();
      TeamPtr ft = fresh->FindTeamStateByID(team->ID);
      if (!ft) return errNoEnrolledTeam;
      Result<void> r = fn(*fresh, *ft);
      // The re-read team is copied into the caller's TeamPtr only on success, so the session's
      // in-memory team sees the new tokens. On failure it keeps its old fields.
      if (r) *team = *ft;
      return r;  // the lock is released with `lock`
    }
    // The waiting notice is printed once, not on every retry.
    if (!told) {
      std::fprintf(stderr, "Waiting on existing Login process...\n");
      told = true;
    }
    // A failing sleep ends the wait and returns its error.
    KX_TRY(clock->Sleep(context_, backoff->NextBackOff()));
  }
}

// A token is valid only when it is non-empty and its expiry is set and still ahead.
bool kxtui::clientTokenValid(const TeamState& t) const {
  return !t.RawClientToken.empty() && !After(clock->Now(), t.ClientTokenExpires);
}

// *cache is either the session's deviceClient or a caller's local pointer. The mutex is held for
// the whole call, including a refresh that may wait on the file lock, so threads in this process
// wait rather than refresh twice.
Result<std::shared_ptr<sdk::CompositeClient>> kxtui::deviceClientFor(const TeamPtr& team,
                                                                     std::shared_ptr<sdk::CompositeClient>* cache) {
  KX_ASSIGN_OR_RETURN(sdk::Options opts, ClientOptions(context_));
  MutexLock l(deviceClientMtx);
  // Replaces *cache with a client built from the team's current decrypted device token.
  auto build = [&]() -> Result<void> {
    KX_ASSIGN_OR_RETURN(std::string tok, team->GetDecryptedToken(context_));
    *cache = sdk::New(sdk::NewStaticTokenSource(tok), team->Url, opts);
    return Ok();
  };
  if (!*cache) KX_TRY(build());
  // Once TokenRefreshAfter passes, the existing client requests a new token. The check is repeated
  // on the re-read team, so a refresh another process made meanwhile is not repeated. The next
  // refresh is set to now plus 24 hours.
  if (After(clock->Now(), team->TokenRefreshAfter)) {
    KX_TRY(withStateLock(team, [&](localkx::state::State& st, TeamState& t) -> Result<void> {
      if (!After(clock->Now(), t.TokenRefreshAfter)) return Ok();  // another process refreshed it
      KX_ASSIGN_OR_RETURN(std::string info, deviceInfo(context_));
      KX_ASSIGN_OR_RETURN(std::string fresh, (*cache)->RefreshClientToken(context_, {info}));
      KX_TRY(t.SetToken(context_, fresh));
      t.TokenRefreshAfter = localkx::state::Time::At(clock->Now() + std::chrono::hours(24));
      return st.Save(context_);
    }));
    // Rebuilt after the lock so the client carries the token withStateLock copied into team. This
    // happens even when another process did the refresh.
    KX_TRY(build());
  }
  return *cache;
}

Result<std::shared_ptr<sdk::CompositeClient>> kxtui::DeviceClient() {
  KX_ASSIGN_OR_RETURN(TeamPtr team, currentTeam());
  // Kept in deviceClient for the session, but the refresh time is still checked on every call.
  return deviceClientFor(team, &deviceClient);
}

// Called from ensureLogin under the state lock. The steps run in order: start the login with the
// device record, open the browser, and block until the browser step completes. Then bind the
// resulting token to the team, encrypt the state's tokens if the keyring's box encrypts them, and
// save.
Result<void> kxtui::login(sdk::CompositeClient& device, localkx::state::State& st, TeamState& team) {
  KX_ASSIGN_OR_RETURN(std::string info, deviceInfo(context_));
  KX_ASSIGN_OR_RETURN(sdk::ClientLogin cl, device.ClientLogin(context_, info));
  OpenUrl(cl.complete_login_url, "authenticate");
  KX_ASSIGN_OR_RETURN(sdk::TokenResponse tr, device.WaitForClientLogin(context_, cl));
  std::fprintf(stderr, "Browser step completed successfully.\n");
  KX_TRY(sdk::RefreshClientTokenOnUserBinding(device, context_, {info}, tr, team, *clock));
  KX_ASSIGN_OR_RETURN(auto box, keyring::GetSecretBox(context_));
  if (box->EncryptsTokens()) KX_TRY(st.EncryptTokensForState(context_, *box));
  return st.Save(context_);
}

Result<void> kxtui::ensureLogin(const TeamPtr& team, const std::shared_ptr<sdk::CompositeClient>& device) {
  // This check on the session's copy avoids taking the file lock when the token is still good.
  if (clientTokenValid(*team)) return Ok();
  return withStateLock(team, [&](localkx::state::State& st, TeamState& t) -> Result<void> {
    if (clientTokenValid(t)) return Ok();  // logged in while this one waited
    return login(*device, st, t);
  });
}

Result<std::shared_ptr<sdk::CompositeClient>> kxtui::Client() {
  {
    MutexLock l(clientMtx);
    // The mutex is released during the device client, login and option reads, which can block on
    // the browser and the file lock. It is then re-taken, and a client another thread set
    // meanwhile is returned instead of building a second one.
    if (client) return client;
  }
  KX_ASSIGN_OR_RETURN(auto device, DeviceClient());
  KX_ASSIGN_OR_RETURN(TeamPtr team, currentTeam());
  KX_TRY(ensureLogin(team, device));
  KX_ASSIGN_OR_RETURN(sdk::Options opts, ClientOptions(context_));
  MutexLock l(clientMtx);
  if (client) return client;
  KX_ASSIGN_OR_RETURN(std::string tok, team->GetDecryptedClientToken(context_));
  client = sdk::New(sdk::NewStaticTokenSource(tok), team->Url, opts);
  return client;
}

Result<std::shared_ptr<sdk::TeamClient>> kxtui::TeamClient(bool allowCTF) {
  if (ServiceAuth) return Error("svcrpc client is not implemented on windows");
  std::shared_ptr<sdk::CompositeClient> user;
  std::string tok, url, name;
  const std::string sock = client_trust_forwarding::GetSocketFile();
  // The forwarded path is used only when a socket file is configured and allowCTF is set.
  // Otherwise the user client is built, which may trigger a browser login, and the token, URL and
  // name come from the current team.
  if (!sock.empty() && allowCTF) {
    KX_ASSIGN_OR_RETURN(ForwardedToken f, ctfToken(context_, sock));
    tok = std::move(f.token);
    url = std::move(f.url);
    name = std::move(f.team);
  } else {
    KX_ASSIGN_OR_RETURN(user, Client());
    KX_ASSIGN_OR_RETURN(TeamPtr team, currentTeam());
    KX_ASSIGN_OR_RETURN(tok, team->GetDecryptedClientToken(context_));
    url = team->Url;
    name = team->Name;
  }
  MutexLock l(clientMtx);
  // One team client per session. A later caller still does the token work above before it reaches
  // this cached client.
  if (teamClient) return teamClient;
  // An empty team name is filled from the user token's info. On the forwarded path it comes from
  // the forwarding service, within 30 s, and an empty answer is an error.
  if (name.empty() && user) {
    KX_ASSIGN_OR_RETURN(sdk::TokenInfo info, user->TokenInfo(context_));
    name = info.team;
  } else if (name.empty()) {
    // No user client on the forwarded path: the forwarding service names the team.
    auto [c, cancel] = WithTimeout(context_, std::chrono::seconds(30));
    Cleanup done(cancel);
    KX_ASSIGN_OR_RETURN(auto made, client_trust_forwarding::client::MakeClient(c, sock));
    KX_ASSIGN_OR_RETURN(auto info, made.second.TeamInfoRequest(c));
    name = info.name();
    if (name.empty()) return Error("the forwarded team has no name");
  }
  KX_ASSIGN_OR_RETURN(sdk::Options opts, ClientOptions(context_));
  teamClient = sdk::NewTeamClient(sdk::NewStaticTokenSource(tok), name, url, opts);
  return teamClient;
}

Result<kxtui::ForwardedToken> kxtui::ctfToken(const Context& ctx, const std::string& socket) {
  KX_ASSIGN_OR_RETURN(TeamPtr team, currentTeam());
  // The 30 s timeout covers both the cache and the socket calls, and Cleanup cancels it on every
  // return.
  auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
  Cleanup done(cancel);
  ::client_trust_forwarding::TrustForwardResponse resp;
  KX_ASSIGN_OR_RETURN(bool cached, ctfCacheRead(c, *team, &resp));
  // The socket is asked only on a cache miss or an expired entry, and its answer is written back
  // under the team id.
  if (!cached) {
    KX_ASSIGN_OR_RETURN(auto made, client_trust_forwarding::client::MakeClient(c, socket));
    KX_ASSIGN_OR_RETURN(resp, made.second.ForwardTrustTokenRequest(c, {}));
    KX_TRY(ctfCacheWrite(c, *team, resp));
  }
  return ForwardedToken{resp.token(), team->Url, team->Name};
}

Result<std::shared_ptr<localstore::dcache::Cache>> kxtui::ctfCache(const Context& ctx) {
  MutexLock l(ctfCacheMtx);
  // One cache per session, created on first use. Entries expire after two minutes by the session's
  // clock, so a fake clock controls expiry in tests.
  if (_ctfCache) return _ctfCache;
  localstore::dcache::Options o;
  o.Path = (std::filesystem::path(appdir::FromContext(ctx).Data) / "ctf_cache").string();
  o.Expires = std::chrono::minutes(2);
  o.Now = [clk = clock] { return clk->Now(); };
  KX_ASSIGN_OR_RETURN(_ctfCache, localstore::dcache::New(ctx, std::move(o)));
  return _ctfCache;
}

Result<void> kxtui::ctfCacheWrite(const Context& ctx, const TeamState& team,
                                  const ::client_trust_forwarding::TrustForwardResponse& resp) {
  KX_ASSIGN_OR_RETURN(auto cache, ctfCache(ctx));
  std::string plain;
  // The response is serialized and then sealed with the keyring's secret box before storing, so
  // the cache holds no plain token.
  if (!resp.SerializeToString(&plain)) return Error("encode the forwarded token");
  KX_ASSIGN_OR_RETURN(auto box, keyring::GetSecretBox(ctx));
  KX_ASSIGN_OR_RETURN(std::string sealed, box->Encrypt(plain));
  return cache->Set(ctx, team.ID, sealed);
}

Result<bool> kxtui::ctfCacheRead(const Context& ctx, const TeamState& team,
                                 ::client_trust_forwarding::TrustForwardResponse* out) {
  KX_ASSIGN_OR_RETURN(auto cache, ctfCache(ctx));
  auto sealed = cache->Get(ctx, team.ID);
  // Only ErrNotFound counts as a miss; other cache errors are returned as errors.
  if (!sealed) {
    if (Is(sealed.error(), localstore::dcache::ErrNotFound)) return false;
    return sealed.error();
  }
  KX_ASSIGN_OR_RETURN(auto box, keyring::GetSecretBox(ctx));
  auto plain = box->DecryptBytes(*sealed);
  if (!plain) {
    // Decryption failures log keyring details at debug level. A missing symmetric key gets a
    // message on how to recover, and any other decryption error is passed through.
    log::WithError(plain.error()).Debug("could not decrypt trust forwarding");
    if (auto kr = keyring::GetKeyring(ctx); !kr) {
      log::WithError(kr.error()).Debug("could not lookup keyring");
    } else {
      log::WithField("description", (*kr)->Description()).Debug("keyring");
    }
    if (Is(plain.error(), keyring::ErrMissingSymmetricKey)) {
      log::Debug("a key was used to encrypt your trust forwarding - this key is now missing (or you've changed "
                 "configurations)");
      return Error("missing key in keyring to decrypt token - you will either need to fix your keyring or "
                   "re-establish your trust forwarding - enable debug messages for more details");
    }
    return plain.error();
  }
  if (!out->ParseFromString(*plain)) return Error("decode the cached forwarded token");
  // An entry that decodes but is expired returns false with out already filled, and ctfToken then
  // asks the socket again.
  return !client_trust_forwarding::IsTrustForwardResponseExpired(*out, *clock);
}

Result<std::shared_ptr<sdk::TeamClient>> kxtui::TeamClientFor(const TeamPtr& team) {
  std::shared_ptr<sdk::CompositeClient> device;
  // Uses a local pointer rather than the session's deviceClient, so other teams' clients never
  // replace the session's.
  KX_TRY(deviceClientFor(team, &device));
  KX_TRY(ensureLogin(team, device));
  KX_ASSIGN_OR_RETURN(std::string tok, team->GetDecryptedClientToken(context_));
  KX_ASSIGN_OR_RETURN(sdk::Options opts, ClientOptions(context_));
  std::string name = team->Name;
  if (name.empty()) {
    auto user = sdk::New(sdk::NewStaticTokenSource(tok), team->Url, opts);
    KX_ASSIGN_OR_RETURN(sdk::TokenInfo info, user->TokenInfo(context_));
    name = info.team;
  }
  return sdk::NewTeamClient(sdk::NewStaticTokenSource(tok), name, team->Url, opts);
}

// In the default format, the candidate columns in cols that are empty in every record are pruned,
// and a notice replaces the table if none remain. The JSON format re-parses each record's JSON
// keeping key order and prints the array with two-space indentation.
Result<void> printWithOptionalColumnNames(const std::vector<const printer::Record*>& in, flag::OutputFormat format,
                                          const std::vector<std::string>& cols, bool printColNames) {
  std::vector<printer::FieldMap> maps = printer::FieldMaps(in);
  switch (format) {
    case flag::OutputFormat::OutputDefault: {
      auto kept = printer::PruneCols(maps, cols, printer::IsColumnEmpty);
      if (!kept) {
        if (Is(kept.error(), printer::ErrDataListEmpty)) return ErrNoOutput;
        return kept.error();
      }
      if (kept->empty()) {
        std::fputs("no columns with data found\n", stdout);
        return Ok();
      }
      std::fputs(printer::Column(maps, *kept, printColNames).c_str(), stdout);
      return Ok();
    }
    case flag::OutputFormat::OutputDescribe:
      std::fputs(printer::Describe(maps).c_str(), stdout);
      return Ok();
    case flag::OutputFormat::OutputJSON: {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const printer::Record* r : in) {
        auto j = ParseOrderedJSONOrDiscarded(r->JSON());
        if (j.is_discarded()) return Error("encode the output as JSON");
        list.push_back(std::move(j));
      }
      std::fputs((DumpJSON(list, 2) + "\n").c_str(), stdout);
      return Ok();
    }
  }
  // A format not handled above prints nothing and succeeds.
  return Ok();
}

std::string RoundedMinutes(Duration d) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(d).count();
  const int64_t minute = duration_cast<nanoseconds>(minutes(1)).count();
  int64_t half = minute / 2;
  // Half a minute is added to the magnitude before truncating division. For example, 90 s gives
  // (90e9+30e9)/60e9 = 2 minutes, 89 s gives 1, and -90 s gives -2.
  int64_t m = ns >= 0 ? (ns + half) / minute : -((-ns + half) / minute);
  return FormatDuration(minutes(m));
}

}  // namespace kx::kxt
