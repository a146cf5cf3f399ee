// Automatic enrollment: find an enrollment token (file, else cloud metadata)
// or enroll by cloud identity, ask the platform to enroll the server, wait for
// completion, fetch the server token and write device.token and device.server.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/errorf.h"
#include "base/interval.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/text.h"
#include "base/urlmask.h"
#include "cachedhttp/url.h"
#include "client/useragent/useragent.h"
#include "kxtd/kxtd.h"
#include "lib/log/logger.h"
#include "mkdirperms/mkdirperms.h"
#include "safefile/safefile.h"
#include "utils/utils.h"

namespace kx::kxtd {

namespace sdk = client::sdk;
using json = nlohmann::json;

namespace {
// The cloud metadata key whose value cloudMDEnrollment decodes. It is parsed exactly like the
// enrollment token file.
constexpr const char* kEnrollmentTokenKey = "kestrix-enrollment-token";
}

// A stat failure other than ENOENT or ENOTDIR, such as EACCES, counts as existing. So needsEnroll
// does not start an enrollment over a file it merely cannot inspect.
bool fexists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

// localtime_r converts in the process's time zone. strftime returns 0 when the text does not fit
// in the 96 bytes, which gives an empty string. Example: 0 under UTC gives "1970-01-01 00:00:00
// +0000 UTC".
std::string FormatLocalTime(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[96];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return std::string(buf, n);
}

// Every CR and LF is dropped before decoding, so a token wrapped over lines or ending in a newline
// still decodes. Keys match without regard to case, so "U" and "u" both fill URL. Other keys are
// ignored. A null value leaves its field untouched. An absent field stays empty and is not an
// error.
Result<enrollmentToken> parseEnrollmentToken(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  KX_ASSIGN_OR_RETURN(std::string raw, Base64URLDecode(clean));
  json j = ParseJSONOrDiscarded(raw);
  if (j.is_discarded()) return Error("invalid enrollment token: not JSON");
  if (!j.is_object()) return Error("invalid enrollment token: not a JSON object");
  enrollmentToken tok;
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string key = it.key();
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string* field = key == "u" ? &tok.URL : key == "s" ? &tok.Secret : nullptr;
    if (!field || it.value().is_null()) continue;
    if (!it.value().is_string()) {
      return Errorf("invalid enrollment token: the value of {} is not a string", Quote(it.key()));
    }
    *field = it.value().get<std::string>();
  }
  return tok;
}

// A read error is returned as it is, without trying to parse.
Result<enrollmentToken> readEnrollmentTokenFile(const std::string& path) {
  KX_ASSIGN_OR_RETURN(std::string text, utils::ReadFileMessy(path));
  return parseEnrollmentToken(text);
}

// Enrollment is needed when either file is missing or the token has expired. A token file that
// exists but does not parse returns false: the agent keeps its state and only warns. Expiry is
// strict: with Expires 1000, a now of 1000 keeps the token and 1001 re-enrolls.
bool kxtd::needsEnroll() {
  if (!fexists(opts_.TokenFile) || !fexists(opts_.ServerFile)) return true;
  auto claims = utils::ParseDeviceTokenFile(opts_.TokenFile);
  if (!claims) {
    log::WithField("err", claims.error()).Warn("unable to parse device token locally");
    return false;
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  if (now > claims->Expires) {
    log::WithField("exp", FormatLocalTime(claims->Expires)).Error("device token is expired, agent should re-enroll");
    return true;
  }
  return false;
}

// A failed metadata read is logged only at Debug, while a parse failure is logged at Error. Both
// errors are returned so automaticEnrollment can keep the latest one in `last`.
Result<enrollmentToken> kxtd::cloudMDEnrollment(const Context& ctx, CloudMetadata& metadata) {
  log::WithField("key", kEnrollmentTokenKey).Info("Reading cloud metadata for enrollment token");
  auto value = metadata.Get(ctx, kEnrollmentTokenKey);
  if (!value) {
    log::WithFields({{"err", value.error()}, {"key", kEnrollmentTokenKey}})
        .Debug("Failed to read enrollment token from cloud metadata");
    return value.error();
  }
  auto tok = parseEnrollmentToken(*value);
  if (!tok) {
    log::WithFields({{"err", tok.error()}, {"key", kEnrollmentTokenKey}})
        .Error("Failed to parse enrollment token from cloud metadata");
    return tok.error();
  }
  return tok;
}

// The token is written before the server URL. If the second write fails, the token file may
// already hold the new token; the retry loop rewrites both files.
Result<void> kxtd::saveEnrollmentInfoToDisk(const std::string& token, const std::string& apiUrl) {
  if (Result<void> s = safefile::WriteFile(opts_.TokenFile, token, 0600); !s) {
    log::WithFields({{"err", s.error()}, {"path", opts_.TokenFile}}).Error("Failed to save device token");
    return s;
  }
  if (Result<void> s = safefile::WriteFile(opts_.ServerFile, apiUrl, 0600); !s) {
    log::WithFields({{"err", s.error()}, {"path", opts_.ServerFile}}).Error("Failed to save server url");
    return s;
  }
  return Ok();
}

// Each attempt rewrites both files. The loop ends only on success, or when the scaled wait reports
// cancellation; in that case the last write failure is returned.
Result<void> kxtd::retryDiskEnrollmentIndefinitely(const Context& ctx, const std::string& token,
                                              const std::string& apiUrl) {
  while (true) {
    Result<void> s = saveEnrollmentInfoToDisk(token, apiUrl);
    if (s) return s;
    if (!clock_->Sleep(ctx, ScaledInterval(kDiskRetryInterval))) {
      log::Warn("Could not save enrollment information to disk! Got context cancelation! Aborting!");
      return s;
    }
    log::Error("Could not save enrollment information to disk! Trying again...");
  }
}

Result<void> kxtd::automaticEnrollment(const Context& ctx) {
  // A test can supply its own device record through deps_.device. A factory error and a Gather
  // error share one failure path.
  DeviceFactory factory = deps_.device ? deps_.device : NewDeviceRecord;
  auto dev = factory(opts_, store_);
  Result<void> gathered = dev ? (*dev)->Gather(ctx) : Result<void>(dev.error());
  if (!gathered) {
    log::WithField("err", gathered.error()).Error("Failed load device info");
    return gathered;
  }
  DeviceRecord& device = **dev;
  log::WithFields({{"token_path", opts_.TokenFile},
                   {"enrollment_path", opts_.EnrollmentTokenFile},
                   {"server_path", opts_.ServerFile}})
      .Info("Attempting automatic enrollment");

  // InitialURL is only used when no token is found; a token's URL replaces it, even when that URL
  // is empty.
  std::string url = opts_.InitialURL;
  std::shared_ptr<CloudMetadata> metadata;
  if (opts_.DisableCloudEnrollment) {
    log::WithField("disable_cloud_enrollment", true).Info("Cloud Enrollment is disabled");
  } else {
    metadata = device.GetCloudMetadata();
  }

  std::optional<enrollmentToken> token;
  bool from_file = false;
  // Holds the latest token lookup failure. It is returned when no token was found and the host
  // cannot enroll by identity.
  Error last("no enrollment token");
  // The token file is tried first, then cloud metadata. `from_file` records that the file must be
  // removed after success.
  if (auto t = readEnrollmentTokenFile(opts_.EnrollmentTokenFile); t) {
    token = *t;
    from_file = true;
  } else {
    log::WithFields({{"err", t.error()}, {"path", opts_.EnrollmentTokenFile}}).Info("Failed to load enrollment token");
    last = t.error();
  }
  if (!token && metadata) {
    if (auto t = cloudMDEnrollment(ctx, *metadata); t) {
      token = *t;
    } else {
      log::WithField("err", t.error()).Error("Failed to get enrollment token from cloud metadata service");
      last = t.error();
    }
  }
  // Without a token, enrollment goes ahead with an empty secret and InitialURL, but only when
  // AutoEnroll is on and the device can enroll by identity.
  if (!token) {
    if (!opts_.AutoEnroll) return Errorf("Automatic Enrollment disabled: AutoEnroll={}", opts_.AutoEnroll);
    if (!device.CanAutoEnroll()) {
      log::WithFields({{"err", last}, {"path", opts_.EnrollmentTokenFile}})
          .Error("Failed to load enrollment token, and environment does not support auto-enrollment");
      return last;
    }
  }
  std::string secret;
  if (token) {
    secret = token->Secret;
    url = token->URL;
  }

  KX_ASSIGN_OR_RETURN(std::string info, device.JSON());
  sdk::Options copts;
  copts.UserAgentBuilder = &client::useragent::DefaultKXTD();
  copts.ForwardProxy = opts_.ForwardProxy;
  auto enroller = sdk::NewServerEnrollmentClient(url + "/v1", copts);
  auto pending = enroller->EnrollServer(ctx, sdk::EnrollServerOptions{info, secret});
  log::WithField("url", MaskURLPassword(url)).Info("Enrolling device");
  if (!pending) {
    log::WithField("err", pending.error()).Error("Failed to enroll device");
    return pending.error();
  }
  // EnrollServer only starts the request. The server token is fetched only after WaitForCompleted
  // reports that the enrollment has finished.
  if (Result<void> s = pending->WaitForCompleted(ctx); !s) {
    log::WithField("err", s.error()).Error("Failed to wait for enrollment of device");
    return s;
  }
  auto server_token = pending->Token(ctx);
  if (!server_token) {
    log::WithField("err", server_token.error()).Error("Failed to get token for enrollment of device");
    return server_token.error();
  }
  auto u = cachedhttp::ParseURL(pending->url);
  if (!u) {
    log::WithFields({{"err", u.error()}, {"url", MaskURLPassword(pending->url)}})
        .Error("Failed to parse enrollment url");
    return u.error();
  }
  std::string api_url = u->scheme + "://";
  if (!u->user.empty() || u->has_password) {
    api_url += u->user;
    if (u->has_password) api_url += ":" + u->password;
    api_url += "@";
  }
  api_url += u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  if (!u->port.empty()) api_url += ":" + u->port;

  // Only the token file's directory is created, with mode 0700, before the writes.
  std::string dir = std::filesystem::path(opts_.TokenFile).parent_path().string();
  if (Result<void> s = mkdirperms::MakeDirsWithPerms(dir, 0700); !s) {
    log::WithFields({{"err", s.error()}, {"path", dir}}).Error("Failed to create state directory");
    return s;
  }
  KX_TRY(retryDiskEnrollmentIndefinitely(ctx, *server_token, api_url));
  // The enrollment token is removed only after both files are written, and only when it came from
  // the file. If removal fails, an error is returned, but the written files already make
  // needsEnroll false on the next pass.
  if (from_file) {
    if (std::remove(opts_.EnrollmentTokenFile.c_str()) != 0) {
      Error err = PathError("remove", opts_.EnrollmentTokenFile, errno);
      log::WithFields({{"err", err}, {"path", opts_.EnrollmentTokenFile}}).Error("Unable to remove enrollment token after use");
      return err;
    }
  }
  return Ok();
}

}  // namespace kx::kxtd
