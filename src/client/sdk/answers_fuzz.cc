// The platform's answers as the client reads them: server objects, account
// state, access checks, caching and paging headers, and the secret masking
// of logged bodies, connection information and resolution answers. Nothing
// may crash; what parses must round-trip.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "cachedhttp/cachedhttp.h"
#include "client/sdk/json_types.h"
#include "client/sdk/remote_client.h"
#include "client/sdk/search_wire.h"
#include "client/sdk/server_objects.h"

using namespace kx::client::sdk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  if (auto so = ServerObjects::Parse(in)) {
    auto back = ServerObjects::Parse(so->ToJSON());
    if (!back || back->ToJSON() != so->ToJSON()) std::abort();
  }
  auto j = kx::ParseJSONOrDiscarded(in);
  if (!j.is_discarded()) {
    try {
      ServerAccountStateResponse st;
      (void)wire::Decode(j, st);
      std::vector<ServerAccessCheckResponse> ac;
      wire::Decode(j, ac);
    } catch (const nlohmann::json::exception&) {
      // wrong kinds are reported by the pipeline as malformed answers
    }
  }
  // Search pages: every field of every record has a label text.
  if (!j.is_discarded()) {
    const nlohmann::json* list = j.is_object() && j.contains("list") ? &j["list"] : &j;
    if (list->is_array()) {
      for (const auto& e : *list) {
        Server s;
        Project p;
        s.selectable = p.selectable = true;
        if (wire::DecodeRecord(e, s)) {
          for (const auto& f : ServerFieldNames()) (void)s.Get(f), (void)s.Get(f + ".a.b");
        }
        if (wire::DecodeRecord(e, p)) {
          for (const auto& f : ProjectFieldNames()) (void)p.Get(f);
        }
      }
    }
  }
  // Connection information: what decodes writes back and decodes the same,
  // and every credential accessor copes with every credential.
  ConnectionInfo ci;
  if (ci.UnmarshalJSON(in)) {
    auto text = ci.MarshalJSON();
    ConnectionInfo back;
    if (!text || !back.UnmarshalJSON(*text) || back.Creds != ci.Creds || back.Hops.size() != ci.Hops.size()) {
      std::abort();
    }
    for (const auto& hop : ci.Hops) (void)hop.GetAddress(), (void)hop.GetCredentialKey();
    if (ci.Creds) {
      for (const auto& [key, _] : *ci.Creds) {
        (void)ci.GetSSHConnectionCred(key), (void)ci.GetRDPConnectionCred(key);
        (void)ci.GetBrokerConnectionCred(key), (void)ci.GetBrokerRDPCredential(key);
      }
    }
  }
  if (!j.is_discarded()) {
    std::vector<ServerResolutionResult> results;
    if (wire::DecodeResolveAnswer(j, results)) {
      for (const auto& r : results) {
        for (const auto& s : r.Servers) (void)s.Get("labels.env");
      }
    }
  }
  (void)kx::cachedhttp::MaskSecrets(in);
  kx::cachedhttp::Response resp;
  resp.header.Set("Link", in);
  resp.header.Set("Cache-Control", in);
  (void)pageValues(resp);
  (void)parseCacheControl(resp.header);
  (void)convertToDuration(in);
  (void)parseIntLiteral(in);
  return 0;
}
