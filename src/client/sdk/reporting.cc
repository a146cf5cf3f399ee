// The agent's reports and small queries.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "client/sdk/call.h"
#include "client/sdk/errors.h"
#include "client/sdk/json_types.h"
#include "client/sdk/log.h"
#include "client/sdk/remote_client.h"

namespace kx::client::sdk {

namespace {

// Carries only the envelope type and the base64 public key, and reports its reveal format as
// "envelope"; it is built only by NewRSAEnvelopeRevealFormatOptions below.
class envelopeRevealFormatOptions final : public RevealFormatOptions {
 public:
  envelopeRevealFormatOptions(std::string type, std::string key) : type_(std::move(type)), key_(std::move(key)) {}
  std::string RevealFormat() const override { return "envelope"; }
  // ordered_json keeps insertion order, so the text always reads reveal_format_type,
  // envelope_type, public_key, in that order.
  std::string JSON() const override {
    nlohmann::ordered_json j;
    j["reveal_format_type"] = "envelope";
    j["envelope_type"] = type_;
    j["public_key"] = key_;
    return DumpJSON(j);
  }

 private:
  std::string type_, key_;
};

}  // namespace

// An exact string match: any other spelling or casing of the type counts as not RSA.
bool IsRSAEnvelopeType(const EnvelopeType& t) { return t == "RSA_SHA256_WITH_AES256_GCM"; }

// Derives the public half of an RSA private key given as PEM. The type is checked first, then the
// pointer, then the key. The returned options hold only the type and the base64 DER public key,
// never the private key.
Result<std::shared_ptr<const RevealFormatOptions>> NewRSAEnvelopeRevealFormatOptions(
    const EnvelopeType& envelope_type, const std::string* private_key_pem) {
  // Because the type is checked before the pointer, a wrong type with a null key reports the type
  // error.
  if (!IsRSAEnvelopeType(envelope_type)) {
    return Error(fmt::format("supplied envelope type is not RSA-based: {}", envelope_type));
  }
  if (!private_key_pem) return Error("private key was nil");
  // The memory BIO reads the PEM text in place and is freed as soon as parsing ends, since the
  // parsed key no longer refers to it.
  BIO* in = BIO_new_mem_buf(private_key_pem->data(), int(private_key_pem->size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  // Both a parse failure (null key) and a key of another algorithm land here; EVP_PKEY_free
  // accepts null.
  if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return Error("failed to marshal public key: not an RSA private key");
  }
  unsigned char* der = nullptr;
  // With *der null, i2d_PUBKEY allocates the buffer itself and writes the SubjectPublicKeyInfo
  // DER, returning its length. The key is freed right after, because only the DER bytes are needed
  // from here on.
  int n = i2d_PUBKEY(key, &der);
  EVP_PKEY_free(key);
  if (n <= 0) return Error("failed to marshal public key");
  // The bytes are copied into the base64 string before the OpenSSL buffer is released on the next
  // line.
  std::string b64 = wire::Base64(std::string_view(reinterpret_cast<char*>(der), size_t(n)));
  OPENSSL_free(der);
  return std::shared_ptr<const RevealFormatOptions>(
      std::make_shared<envelopeRevealFormatOptions>(envelope_type, std::move(b64)));
}

// The device info is converted to JSON before any request, so a conversion error sends nothing.
// The POST is not retried. The result is the duration read from the DeviceInfo-Sync-Next response
// header.
Result<Duration> remoteClient::SubmitDeviceInfo(const Context& ctx, const DeviceInfoOptions& opts) {
  KX_ASSIGN_OR_RETURN(wire::ojson info, wire::Raw(opts.info));
  CallResult r = send(ctx, {.method = "POST", .path = "/device_info", .body = DumpJSON(info), .retry = false});
  KX_TRY(r.status);
  return convertToDuration(r.header.Get("DeviceInfo-Sync-Next"));
}

Result<void> remoteClient::ServerEvents(const Context& ctx, const sdk::ServerEvents& events) {
  // Only the call status is returned; no retry setting is given, so the send default applies.
  return send(ctx, {.method = "POST", .path = "/server_events", .body = wire::Encode(events)}).status;
}

// The response headers are captured so that the check interval can be read. If convertToDuration
// rejects that header, the call fails and the already decoded responses are dropped.
Result<ServerAccessCheckClient::AccessCheckResult> remoteClient::ServerAccessCheck(
    const Context& ctx, const ServerAccessCheckRequest& request) {
  AccessCheckResult out;
  cachedhttp::Header header;
  KX_ASSIGN_OR_RETURN(out.responses,
                      Fetch<std::vector<ServerAccessCheckResponse>>(
                          *this, ctx,
                          {.method = "POST", .path = "/server_access_check", .body = wire::Encode(request),
                           .accept = "application/json", .retry = false, .list_target = true},
                          &header));
  KX_ASSIGN_OR_RETURN(out.interval, convertToDuration(header.Get("X-Server-Access-Check-Interval")));
  return out;
}

// Uses relativeRequest and do_ directly, not send, so that it can set a two-type Accept header and
// see a 204 before any decoding.
Result<ServerAccountStateResponse> remoteClient::ServerAccountState(const Context& ctx,
                                                                    const ServerAccountStateRequest& request) {
  KX_ASSIGN_OR_RETURN(std::string body, wire::Encode(request));
  ServerAccountStateResponse out;
  // The decoder writes straight into `out`, which is captured by reference and returned below.
  Decoder d = [&](const nlohmann::json& j) -> Result<void> { return wire::Decode(j, out); };
  // The body is decoded only once its media type is known to be JSON.
  auto sniff = [&](const cachedhttp::Response& resp) -> Result<void> {
    std::string ct = resp.header.Get("Content-Type");
    auto m = ParseMediaType(ct);
    // A Content-Type that can't be parsed is logged with the status and request id, and its parse
    // error becomes the call's error.
    if (!m) {
      Log(LogLevel::kError, "Failed to parse Content-Type Header",
          {{"resp.ContentType", ct}, {"err", m.error().Message()}, {"statusCode", std::to_string(resp.StatusCode)},
           {"resp.RequestId", resp.header.Get("Request-Id")}});
      return m.error();
    }
    // Any media type other than application/json ends the call with an error, including
    // application/kxt-patch-v1 named in the Accept header.
    if (*m != "application/json") {
      Error err("Unknown Content-Type for server account state response: " + *m);
      Log(LogLevel::kError, "Server Account State: Failed to handle Content-Type Header",
          {{"resp.ContentType", ct}, {"err", err.Message()}, {"statusCode", std::to_string(resp.StatusCode)},
           {"resp.RequestId", resp.header.Get("Request-Id")}});
      return err;
    }
    return Ok();
  };
  KX_ASSIGN_OR_RETURN(remoteRequest req, relativeRequest("POST", "/server_account_state", body));
  req.req.header.Set("Accept", "application/json, application/kxt-patch-v1");
  doResult r = do_(ctx, req);
  KX_TRY(r.status);
  const cachedhttp::Response& resp = *r.resp;
  // 204 carries no body: only PolicyIsCorrect is set, and the body check and decoding are skipped.
  if (resp.StatusCode == 204) {
    out.PolicyIsCorrect = true;
    return out;
  }
  // The media type is checked before parsing, so a non-JSON body never reaches the decoder.
  KX_TRY(sniff(resp));
  KX_TRY(parseJsonResponse(req, resp, d));
  return out;
}

// A 404 is treated as the platform offering no capabilities: it gives an empty response and a
// warning, not an error. Every other failure is passed through.
Result<PlatformDefinedCapabilitiesResponse> remoteClient::PlatformDefinedCapabilities(const Context& ctx) {
  PlatformDefinedCapabilitiesResponse out;
  Decoder d = Into(out);
  CallResult r = send(ctx, {.method = "POST", .path = "/server_capabilities", .accept = "application/json", .retry = false}, &d);
  if (r.status) return out;
  if (r.code == 404) {
    Log(LogLevel::kWarning, "received 404 for platform defined capabilities, none will be enabled");
    return PlatformDefinedCapabilitiesResponse{};
  }
  return r.status.error();
}

Result<sdk::ServerCerts> remoteClient::ServerCerts(const Context& ctx) {
  return Fetch<sdk::ServerCerts>(*this, ctx, {.method = "GET", .path = "/server_certs"});
}

Result<ServiceAuthToken> remoteClient::ServiceAuth(const Context& ctx, const ServiceAuthBody& body) {
  // secret_answer is set on this call only; every other field takes the Fetch defaults.
  return Fetch<ServiceAuthToken>(*this, ctx,
                                 {.method = "POST", .path = "/service_auth", .body = wire::Encode(body), .secret_answer = true});
}

}  // namespace kx::client::sdk
