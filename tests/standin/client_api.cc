// The platform's side of the user client's endpoints: browser logins, token
// info, access requests, MFA approvals, project and server search,
// Kubernetes, trust forwarding and gateway signing keys.
#include <httplib.h>

#include <fmt/format.h>

#include "base/text.h"
#include "standin.h"

namespace kx::standin {

namespace {

using nlohmann::json;

// Serializes the JSON compactly and sets the content type; every successful reply in this file
// goes through here, while error replies go through ErrorBody.
void JSONBody(httplib::Response& res, const json& j) { res.set_content(j.dump(), "application/json"); }

// Collects every value of a repeated query key in the order the request's multimap holds them, and
// gives an empty vector when the key is absent; for example, project_name=a&project_name=b gives
// {"a","b"}.
std::vector<std::string> QueryValues(const httplib::Request& req, const std::string& key) {
  std::vector<std::string> out;
  auto range = req.params.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  return out;
}

}  // namespace

// Returns true once it has written a reply, and false so that another handler may try the path. It
// serves three routes: creating an enrollment, reading one or fetching its token, and the unbound
// enrollment that is matched by a token secret.
bool StandIn::HandleClientEnrollment(const std::string& path, const json& body, const httplib::Request& req,
                                     httplib::Response& res) {
  const std::string base = BaseURL() + "/v1/client_enrollment/";
  auto record = [&](const std::string& id, const ClientEnrollment& e) {
    return json{{"id", id}, {"url", base + id}, {"token_url", base + id + "/token"},
                {"complete_enrollment_url", BaseURL() + "/enroll/" + id}, {"completed", e.completed}};
  };
  // Gives an empty array unless the body asks for include_dm_credentials, and a scenario
  // dm_credentials value replaces the built-in entry whole. It takes mu_ itself, so with a
  // non-recursive mutex it may only be called while mu_ is unlocked, as at the token reply.
  auto dm_credentials = [&] {
    json creds = json::array();
    if (body.is_object() && body.value("include_dm_credentials", false)) {
      std::lock_guard<std::mutex> l(mu_);
      if (scenario_.contains("dm_credentials")) return scenario_["dm_credentials"];
      creds.push_back({{"group_id", "dm-1"}, {"group_name", "offline"}, {"certificate", "CERT"},
                       {"private_key", "DM-PRIVATE-KEY"}, {"fingerprint", "fp"},
                       {"not_valid_before", "2026-01-01T00:00:00Z"}, {"not_valid_after", "2027-01-01T00:00:00Z"}});
    }
    return creds;
  };
  if (path == "/client_enrollment" && req.method == "POST") {
    if (!body.is_object() || body.value("type", "") != "client") {
      ErrorBody(res, 400, "invalid_request", "type must be \"client\"");
      return true;
    }
    std::unique_lock<std::mutex> l(mu_);
    const json cfg = scenario_.value("client_enrollment", json::object());
    // next_id_ is one counter shared by enrollments, logins, MFA approvals, access requests and
    // forward tokens, so ids stay unique across kinds; it is only bumped under mu_.
    std::string id = fmt::format("cenr-{}", next_id_++);
    // With auto_complete false, which is the default, the token route answers 409
    // enrollment_pending for this enrollment.
    ClientEnrollment e{cfg.value("user", "user"), cfg.value("auto_complete", false)};
    client_enrollments_[id] = e;
    JSONBody(res, record(id, e));
    return true;
  }
  if (path.starts_with("/client_enrollment/")) {
    // 19 is the length of "/client_enrollment/"; "/client_enrollment/cenr-3/token" leaves
    // "cenr-3/token", and dropping the 6 characters of "/token" leaves "cenr-3".
    std::string rest = path.substr(19);
    // Only a POST counts as a token request; a GET on ".../token" keeps the whole rest as the id,
    // finds nothing and gets a 404.
    bool token = rest.ends_with("/token") && req.method == "POST";
    std::string id = token ? rest.substr(0, rest.size() - 6) : rest;
    std::unique_lock<std::mutex> l(mu_);
    auto it = client_enrollments_.find(id);
    if (it == client_enrollments_.end()) {
      l.unlock();
      ErrorBody(res, 404, "not_found", "no such enrollment");
      return true;
    }
    // The copy lets mu_ be dropped before IssueToken and dm_credentials run.
    ClientEnrollment e = it->second;
    l.unlock();
    if (!token) {
      JSONBody(res, record(id, e));
    } else if (!e.completed) {
      ErrorBody(res, 409, "enrollment_pending", "the enrollment is not complete");
    } else {
      JSONBody(res, {{"bearer_token", IssueToken(e.user)}, {"credentials", dm_credentials()}});
    }
    return true;
  }
  if (path == "/unbound_client_enrollment" && req.method == "POST") {
    // A missing or non-object body gives an empty secret, which matches no token because of the
    // non-empty check in the loop.
    std::string secret = body.is_object() ? body.value("token_secret", "") : "";
    std::unique_lock<std::mutex> l(mu_);
    std::optional<json> entry;
    // If several scenario tokens share a secret, the last match wins.
    for (const auto& t : scenario_.value("client_enrollment_tokens", json::array()))
      if (!secret.empty() && t.value("secret", "") == secret) entry = t;
    // The id is taken even for refused requests, so the numbers move on after failed attempts too.
    int n = next_id_++;
    l.unlock();
    if (!entry) {
      ErrorBody(res, 401, "invalid_enrollment_token", "the enrollment token is not valid");
    } else if (entry->contains("team") && body.value("team_name", "") != entry->value("team", "")) {
      ErrorBody(res, 404, "not_found", "no such team");
    } else {
      JSONBody(res, {{"bearer_token", IssueToken(fmt::format("client-{}", n))}, {"credentials", json::array()}});
    }
    return true;
  }
  return false;
}

// Serves the pages a user's browser opens, and only for GET. /approve/ID (9 characters of prefix)
// approves a login as the scenario's client_login user, and /mfa/ID (5 characters) marks an MFA
// approval, which the polling route then answers as VALID.
bool StandIn::HandleBrowserPage(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET") return false;
  std::unique_lock<std::mutex> l(mu_);
  if (req.path.starts_with("/approve/")) {
    auto it = logins_.find(req.path.substr(9));
    if (it == logins_.end()) {
      l.unlock();
      ErrorBody(res, 404, "not_found", "no such login");
      return true;
    }
    it->second.approved = true;
    it->second.user = scenario_.value("client_login", json::object()).value("user", "user");
    res.set_content("<html><body>Login approved.</body></html>", "text/html");
    return true;
  }
  if (req.path.starts_with("/mfa/")) {
    std::string id = req.path.substr(5);
    if (!mfa_.contains(id)) {
      l.unlock();
      ErrorBody(res, 404, "not_found", "no such MFA approval");
      return true;
    }
    mfa_approved_.insert(id);
    res.set_content("<html><body>MFA approved.</body></html>", "text/html");
    return true;
  }
  return false;
}

// Holds mu_ from the start. Paths are relative to /v1. Paths under /teams/<team> are cut to the
// remainder and offered first to HandleConnectAPI and HandleSecretsAPI with mu_ released; mu_ is
// taken back only when neither handler claims the path.
bool StandIn::HandleClientAPI(const std::string& path, const std::string& caller, const json& body,
                              const httplib::Request& req, httplib::Response& res) {
  const std::string base = BaseURL() + "/v1";
  std::unique_lock<std::mutex> l(mu_);
  // Requests for any team other than the scenario's team (default "team") miss the prefix check
  // below and return false.
  const std::string team = scenario_.value("team", "team");
  const std::string team_prefix = "/teams/" + team;
  // The clock is read once, so every time in a single reply shares one instant.
  auto now = clock_.Now();

  if (path == "/client_logins" && req.method == "POST") {
    std::string id = fmt::format("login-{}", next_id_++);
    logins_[id] = ClientLoginState{};
    JSONBody(res, {{"id", id}, {"approved", false}, {"token_url", base + "/client_logins/" + id + "/token"},
                   {"user_name", ""}, {"complete_login_url", BaseURL() + "/approve/" + id}});
    return true;
  }
  if (path.starts_with("/client_logins/")) {
    // 15 is the length of "/client_logins/"; the id is split off exactly as for enrollments.
    std::string rest = path.substr(15);
    bool token = rest.ends_with("/token") && req.method == "POST";
    std::string id = token ? rest.substr(0, rest.size() - 6) : rest;
    auto it = logins_.find(id);
    if (it == logins_.end()) {
      l.unlock();
      ErrorBody(res, 404, "not_found", "no such login");
      return true;
    }
    ClientLoginState& st = it->second;
    const json& cl = scenario_.value("client_login", json::object());
    if (token) {
      if (!st.approved) {
        l.unlock();
        ErrorBody(res, 409, "conflict", "login not approved");
        return true;
      }
      json creds = json::array();
      if (body.is_object() && body.value("include_dm_credentials", false)) {
        creds.push_back({{"group_id", "dm-1"}, {"group_name", "offline"}, {"certificate", "CERT"},
                         {"private_key", "DM-PRIVATE-KEY"}, {"fingerprint", "fp"}});
      }
      l.unlock();
      JSONBody(res, {{"bearer_token", IssueToken("client-" + st.user)}, {"user_name", st.user}, {"credentials", creds}});
      return true;
    }
    // Every non-token request counts as a poll. With approve_after_polls 3, polls 1 and 2 answer
    // approved false, and poll 3 reaches 3 >= 3 and approves the login as the scenario's user.
    ++st.polls;
    if (!st.approved && cl.contains("approve_after_polls") && st.polls >= cl.value("approve_after_polls", 0)) {
      st.approved = true;
      st.user = cl.value("user", "user");
    }
    JSONBody(res, {{"id", id}, {"approved", st.approved}, {"token_url", base + "/client_logins/" + id + "/token"},
                   {"user_name", st.user}, {"complete_login_url", BaseURL() + "/approve/" + id}});
    return true;
  }
  if (path == "/refresh_client_token" && req.method == "POST") {
    // mu_ is released before each IssueToken call in this file.
    l.unlock();
    JSONBody(res, {{"bearer_token", IssueToken(caller)}});
    return true;
  }
  if (path == "/info" && req.method == "GET") {
    JSONBody(res, {{"team", team}, {"user", caller}, {"current_capabilities", scenario_.value("client_capabilities", json::array())}});
    return true;
  }
  if (path == "/client_trust_forward_token" && req.method == "POST") {
    // Forward tokens are numbered strings rather than tokens from IssueToken, and they expire five
    // minutes after the clock reading.
    JSONBody(res, {{"bearer_token", fmt::format("forward-{}", next_id_++)},
                   {"expires_at", FormatRFC3339(now + std::chrono::minutes(5))}});
    return true;
  }
  if (path.starts_with("/mfa_approvals/") && req.method == "GET") {
    auto it = mfa_.find(path.substr(15));
    if (it == mfa_.end()) {
      l.unlock();
      ErrorBody(res, 404, "not_found", "no such MFA approval");
      return true;
    }
    if (mfa_approved_.contains(it->first)) {
      JSONBody(res, {{"state", "VALID"}});
      return true;
    }
    // mfa_ holds a poll count per id. The post-increment makes poll n (counting from 0) answer
    // states[min(n, last)], so the last state repeats. With four states, polls 0 to 2 answer
    // IN_PROGRESS and poll 3 answers VALID; an empty list answers {}.
    const json states = scenario_.value("mfa_states", json::array({{{"state", "VALID"}}}));
    size_t i = std::min<size_t>(it->second++, states.empty() ? 0 : states.size() - 1);
    JSONBody(res, states.empty() ? json::object() : states[i]);
    return true;
  }
  // /resolve carries no team prefix and goes to HandleConnectAPI with mu_ released.
  if (path == "/resolve") {
    l.unlock();
    return HandleConnectAPI(path, body, req, res);
  }
  if (!path.starts_with(team_prefix + "/")) return false;
  // For example, "/teams/acme/servers" leaves "/servers".
  const std::string tp = path.substr(team_prefix.size());
  l.unlock();
  if (HandleConnectAPI(tp, body, req, res) || HandleSecretsAPI(tp, body, req, res)) return true;
  l.lock();

  if (tp == "/access_requests" && req.method == "POST") {
    JSONBody(res, {{"access_request_id", fmt::format("ar-{}", next_id_++)}});
    return true;
  }
  if (tp == "/mfa_approvals" && req.method == "POST") {
    std::string id = fmt::format("mfa-{}", next_id_++);
    mfa_[id] = 0;
    JSONBody(res, {{"mfa_approval_id", id}, {"redirect_url", BaseURL() + "/mfa/" + id},
                   {"polling_url", base + "/mfa_approvals/" + id}});
    return true;
  }
  // Unenrolling answers 204 with no body and changes no state.
  if (tp == "/client_unenroll" && req.method == "POST") {
    res.status = 204;
    return true;
  }
  if (tp == "/kubernetes/clusters" && req.method == "GET") {
    JSONBody(res, {{"list", scenario_.value("kubernetes_clusters", json::array())}});
    return true;
  }
  if (tp.starts_with("/kubernetes/clusters/") && tp.ends_with("/credentials") && req.method == "POST") {
    // 21 is the length of "/kubernetes/clusters/" and 12 the length of "/credentials", so
    // "/kubernetes/clusters/k1/credentials" gives "k1".
    std::string id = tp.substr(21, tp.size() - 21 - 12);
    JSONBody(res, {{"type", "token"}, {"token", "kube-" + id}, {"expiration", FormatRFC3339(now + std::chrono::hours(1))}});
    return true;
  }
  if (tp == "/gateway_signing_keys" && req.method == "GET") {
    // A list answers every key id; an object maps key ids to their lists.
    const std::string key_id = req.get_param_value("key_id");
    // A missing key_id parameter reads as an empty string, which is also the key looked up in the
    // object form.
    json keys = scenario_.value("gateway_signing_keys", json::array());
    if (keys.is_object()) keys = keys.value(key_id, json::array());
    JSONBody(res, {{"key_id", key_id}, {"public_keys", keys}});
    return true;
  }
  if ((tp == "/projects" || tp == "/servers") && req.method == "GET") {
    // The platform's own filters; the client applies the whole selector again.
    const bool servers = tp == "/servers";
    // Only servers are filtered, by any of the repeated project_name values and by an exact
    // hostname; projects come back unfiltered, and other parameters only steer paging.
    std::vector<json> all;
    auto names = QueryValues(req, "project_name");
    for (const auto& r : scenario_.value(servers ? "servers" : "projects", json::array())) {
      if (servers && !names.empty() && std::find(names.begin(), names.end(), r.value("project_name", "")) == names.end()) continue;
      if (servers && req.has_param("hostname") && r.value("hostname", "") != req.get_param_value("hostname")) continue;
      all.push_back(r);
    }
    int64_t count = req.has_param("count") ? std::stoll(req.get_param_value("count")) : 100;
    int64_t offset = req.has_param("offset") ? std::stoll(req.get_param_value("offset")) : 0;
    if (count <= 0 || offset < 0) {
      l.unlock();
      ErrorBody(res, 400, "invalid_request", "bad count or offset");
      return true;
    }
    // faults_ is keyed by the full request path including /v1, which is how tests call SetFault.
    auto fault = faults_.find(req.path);
    const bool endless = fault != faults_.end() && fault->second.endless_pages;
    const std::string next_base = fault != faults_.end() && !fault->second.next_origin.empty()
                                      ? fault->second.next_origin + "/v1"
                                      : base;
    json page = json::array();
    // Five matches with count 2 give pages at offsets 0, 2 and 4 of sizes 2, 2 and 1. An endless
    // fault wraps the index modulo the match count, so every page is full.
    for (int64_t i = offset; i < offset + count; ++i) {
      // An endless listing goes round its records again.
      if (i < int64_t(all.size())) page.push_back(all[size_t(i)]);
      else if (endless && !all.empty()) page.push_back(all[size_t(i) % all.size()]);
      else break;
    }
    // With five matches and count 2, the links appear while 2 < 5 and 4 < 5, and not after offset
    // 4 (6 >= 5), so three requests are made; an endless fault always links on.
    if (endless || offset + count < int64_t(all.size())) {
      // The next page keeps the query, with the offset moved on.
      std::string q;
      // The parameters come out in the multimap's key order with offset moved last, so a first
      // query "count=2&project_name=a&project_name=b" links to
      // "count=2&project_name=a&project_name=b&offset=2".
      for (const auto& [k, v] : req.params) {
        if (k == "offset") continue;
        q += httplib::detail::encode_query_param(k) + "=" + httplib::detail::encode_query_param(v) + "&";
      }
      q += fmt::format("offset={}", offset + count);
      // next_base already ends in /v1 and path is relative to it, so the link restores the full
      // path, possibly under a fault's foreign origin.
      res.set_header("Link", fmt::format("<{}{}?{}>; rel=\"next\"", next_base, path, q));
    }
    JSONBody(res, {{"list", page}});
    return true;
  }
  return false;
}

}  // namespace kx::standin
