/*
 * Reads EC2 instance metadata over HTTP through one lazily created awsMetaClient, which keeps the
 * session token, its expiry and a disabled switch under one mutex. Each Get first asks
 * refreshToken for a token; a bypass error lets the request go out without the token header. The
 * identity document and signatures are cached after their first success. The on-AWS answer is
 * cached whatever it turns out to be, and ResetForTest clears all of this state.
 */
#include "aws/metadata/metadata.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>

#include "base/errorf.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/text.h"
#include "lib/log/logger.h"
#include "utils/metadata/metaclient.h"

namespace kx::aws::metadata {

const Error bypassTokenRetrievalError = Error::Sentinel("bypass token");

namespace {

constexpr auto awsTokenTTL = std::chrono::seconds(180);

std::string HostFromEnv() {
  const char* h = std::getenv("AWS_METADATA_HOST");
  return h && *h ? h : "169.254.169.254";
}

class awsMetaClient {
 public:
  Result<std::string> refreshToken() {
    MutexLock l(mu_);
    // Once disabled, no token request is sent again until Reset, and every call goes the tokenless
    // way.
    if (disabled_) return Errorw(bypassTokenRetrievalError, "Cannot get token, disabled imdsv2 - {}", bypassTokenRetrievalError.Message());
    SystemTime now = clock_->Now();
    // expiry_ starts at the clock's zero time, so the first call always fetches a token.
    if (now <= expiry_) return token_;
    utils::metadata::HttpRequest req;
    req.method = "PUT";
    req.url = "http://" + host_ + "/latest/api/token";
    req.headers = {{"X-aws-ec2-metadata-token-ttl-seconds",
                    std::to_string(std::chrono::seconds(awsTokenTTL).count() + 5)}};
    auto r = utils::metadata::MetaClient().Do(Context::Background(), req);
    if (!r) {
      // A transport failure turns tokens off for good, and this and every later Get proceed
      // without a token.
      disabled_ = true;
      return Errorw(bypassTokenRetrievalError, "{} - {}", r.error().Message(), bypassTokenRetrievalError.Message());
    }
    switch (r->status) {
      case 200:
        token_ = r->body;
        expiry_ = now + awsTokenTTL;
        return token_;
      case 400:
        // An empty token: Get then sends the request without the token header, and without logging
        // a fallback.
        return std::string();
      case 403:
      case 404:
      case 405:
        // These statuses also disable token retrieval; other statuses fail only this attempt.
        disabled_ = true;
        [[fallthrough]];
      default:
        return Errorw(bypassTokenRetrievalError, "unknown error - {}", bypassTokenRetrievalError.Message());
    }
  }

  Result<std::string> Get(std::string_view path) {
    std::string token;
    auto t = refreshToken();
    if (t) {
      token = *t;
    } else if (Is(t.error(), bypassTokenRetrievalError)) {
      log::WithField("err", t.error()).Debugf("Try to get metadata '{}' with imdsv1", path);
    } else {
      log::WithField("err", t.error()).Debugf("Cannot get metadata '{}'", path);
      return t.error();
    }
    std::string_view p = path;
    if (p.starts_with('/')) p.remove_prefix(1);
    utils::metadata::HttpRequest req;
    req.url = "http://" + host_ + "/" + std::string(p);
    if (!token.empty()) req.headers.emplace_back("X-aws-ec2-metadata-token", token);
    KX_ASSIGN_OR_RETURN(auto r, utils::metadata::MetaClient().Do(Context::Background(), req));
    if (r.status == 404) {
      // Only 404 gets the NotDefinedError payload, so callers can tell an absent key from other
      // failures.
      return Errorf("metadata: AWS metadata {} not defined", Quote(path)).WithPayload(NotDefinedError{std::string(path)});
    }
    if (r.status != 200) return Errorf("status code {} trying to fetch {}", r.status, req.url);
    return std::move(r.body);
  }

  // Restores the just-constructed state; a null clock means the system clock.
  void Reset(Clock* clock) {
    MutexLock l(mu_);
    host_ = HostFromEnv();
    token_.clear();
    expiry_ = SystemTime();
    disabled_ = false;
    clock_ = clock ? clock : &SystemClock();
  }

 private:
  Mutex mu_;
  std::string host_ = HostFromEnv();  // read once at start
  std::string token_ KX_GUARDED_BY(mu_);
  SystemTime expiry_ KX_GUARDED_BY(mu_){};
  bool disabled_ KX_GUARDED_BY(mu_) = false;  // final once set
  Clock* clock_ = &SystemClock();
};

awsMetaClient& metaClient() {
  // Created on first use and never destroyed.
  static awsMetaClient* c = new awsMetaClient();
  return *c;
}

// Caches one path's body after the first successful fetch; errors are not cached, so the next call
// retries. The lock is held across the fetch, so concurrent callers wait for one request.
struct cachedValue {
  std::string path;
  Mutex mu;
  std::optional<std::string> value KX_GUARDED_BY(mu);

  Result<std::string> get() {
    MutexLock l(mu);
    if (value) return *value;
    KX_ASSIGN_OR_RETURN(std::string v, metaClient().Get(path));
    value = v;
    return v;
  }
};

cachedValue instanceIdent{"/2014-11-05/dynamic/instance-identity/document"};
cachedValue instanceSignature{"/2014-11-05/dynamic/instance-identity/signature"};
cachedValue pkcs7InstanceSignature{"/2014-11-05/dynamic/instance-identity/pkcs7"};

// Caches the first probe's answer, including false, until ResetForTest.
struct {
  Mutex mu;
  bool set = false;
  bool v = false;
} onAWS;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Result<std::string> getTrimmed(std::string_view path) {
  KX_ASSIGN_OR_RETURN(std::string v, metaClient().Get(path));
  return std::string(TrimSpace(v));
}

// Splits the trimmed body on newlines: "a/\nb/" gives {"a/", "b/"}, and an empty body gives one
// empty string.
Result<std::vector<std::string>> getList(std::string_view path) {
  KX_ASSIGN_OR_RETURN(std::string v, getTrimmed(path));
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = v.find('\n', start);
    // When nl is npos, substr takes the rest of the string.
    out.push_back(v.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

// mac is always written; vpc_id and addresses are left out when they are empty.
void to_json(nlohmann::json& j, const Network& n) {
  j = nlohmann::json::object();
  j["mac"] = n.MAC;
  if (!n.VPCId.empty()) j["vpc_id"] = n.VPCId;
  if (!n.Addresses.empty()) j["addresses"] = n.Addresses;
}

Result<std::string> Get(std::string_view path) { return metaClient().Get(path); }

bool OnAWS() {
  MutexLock l(onAWS.mu);
  if (onAWS.set) return onAWS.v;
  onAWS.set = true;
  // Any failure to read the instance id, including a non-200 status, means not on AWS.
  onAWS.v = metaClient().Get("latest/meta-data/instance-id").has_value();
  return onAWS.v;
}

Result<Identity> IdentityDoc() {
  KX_ASSIGN_OR_RETURN(std::string raw, instanceIdent.get());
  Identity id;
  // JSON exceptions thrown while reading fields are turned into decode errors instead of
  // propagating.
  try {
    KX_ASSIGN_OR_WRAP(auto j, ParseJSON(raw), "decode identity document");
    // Absent or non-string keys give "", so a partial document still decodes.
    auto str = [&](const char* k) {
      auto it = j.find(k);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (!j.is_object()) return Error("json: cannot decode a non-object into the instance identity");
    id.InstanceId = str("instanceId");
    id.AccountId = str("accountId");
    id.InstanceType = str("instanceType");
    id.AvailabilityZone = str("availabilityZone");
    id.Region = str("region");
  } catch (const nlohmann::json::exception& e) {
    return Errorf("decode identity document: {}", e.what());
  }
  id.Raw = std::move(raw);
  return id;
}

Result<std::string> InstanceSignature() { return instanceSignature.get(); }
Result<std::string> PKCS7InstanceSignature() { return pkcs7InstanceSignature.get(); }

Result<std::vector<Network>> Networks() {
  const std::string prefix = "/2014-11-05/meta-data/network/interfaces/macs/";
  KX_ASSIGN_OR_RETURN(auto macs, getList(prefix));
  std::vector<Network> out;
  for (std::string mac : macs) {
    // Interface listings end in '/', which is dropped before the name is used as a path segment.
    if (mac.ends_with('/')) mac.pop_back();
    Network n;
    n.MAC = mac;
    auto vpc = getTrimmed(prefix + mac + "/vpc-id");
    if (vpc) {
      n.VPCId = *vpc;
    } else {
      // A missing VPC id is logged and left empty; the interface is still reported.
      log::WithFields({{"err", vpc.error()}, {"mac", mac}})
          .Info("unable to detect VPC ID - this is probably an EC2 classic instance");
    }
    // Unlike the VPC id, a failure to list addresses fails the whole call.
    KX_ASSIGN_OR_RETURN(n.Addresses, getList(prefix + mac + "/local-ipv4s"));
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::string> PublicIPv4() { return getTrimmed("/2014-11-05/meta-data/public-ipv4"); }

void ResetForTest(Clock* clock) {
  metaClient().Reset(clock);
  for (cachedValue* c : {&instanceIdent, &instanceSignature, &pkcs7InstanceSignature}) {
    MutexLock l(c->mu);
    c->value.reset();
  }
  MutexLock l(onAWS.mu);
  onAWS.set = false;
  onAWS.v = false;
}

}  // namespace kx::aws::metadata
