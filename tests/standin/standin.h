// The stand-in platform: the platform's side of the agent's endpoints over
// HTTPS on loopback, with state in memory loaded from a scenario, an admin
// interface to change it while an agent runs, and a log of every request.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "pki.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace kx::standin {

struct LoggedRequest {
  SystemTime time{};
  std::string method;
  std::string path;
  std::string query;                            // as received, without "?"
  std::string target;                           // path and query, still escaped
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                             // as received, after content decoding
  int status = 0;
  uint64_t upload_bytes = 0;                    // a support upload: its size (the body is not kept)
};

struct RateLimit {
  int count = 0;             // answers still to rate-limit
  int64_t retry_after = 0;   // X-RateLimit-Retry-At = now + this many seconds
  std::string remaining;     // X-RateLimit-Remaining, when not empty
};

// A fixed answer to requests of one method and path (and query, when set).
// `times` 0 answers forever; otherwise the answer is used that often, so a
// list of answers to one request plays as a sequence.
struct CannedAnswer {
  std::string method, path;
  std::optional<std::string> query;
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
  int times = 0;
};

// A misbehaviour the stand-in plays on one path (see README.md).
struct Fault {
  std::string append;                // bytes appended to the answer's body
  std::optional<std::string> token;  // bearer_token of the refresh answer
  int64_t body_bytes = -1;           // answer with this many filler bytes instead
  int status = 200;                  // the status of that answer
  bool document = false;             // the filler is a valid sync document, with its hash
  bool endless = false;              // a body that never ends
  bool hang = false;                 // no answer until the stand-in stops (or 10 minutes)
  std::string next_origin;           // paged listings' next links point to this origin instead
  bool endless_pages = false;        // paged listings never end: every page links to a new one
  int deep = 0;                      // answer `[[[...]]]` nested this deep instead
  std::string document_hash;         // filled in for `document`
};

// {"type", "code", "message"} with that status.
void ErrorBody(httplib::Response& res, int status, const std::string& type, const std::string& message);

class StandIn {
 public:
  // `scenario` is the scenario document (see README.md beside this file).
  static Result<std::unique_ptr<StandIn>> New(const std::string& scenario_json, TestPKI pki,
                                              Clock& clock = SystemClock());
  ~StandIn();

  // Listens on host:port (0 picks a free port) and serves on a thread.
  Result<int> Start(const std::string& host = "127.0.0.1", int port = 0);
  void Stop();
  int port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string BaseURL() const;

  // ---- admin ----
  void Grant(const std::string& user, const std::string& server, bool admin = false);
  void Revoke(const std::string& user, const std::string& server);
  void SetRateLimit(const std::string& path, RateLimit rl);
  // Appended after the scenario's "rest_answers"; the first that matches answers.
  void AddAnswers(std::vector<CannedAnswer> answers);
  void ClearAnswers();
  // Plays `f` on every request to `path` ("/v1/server_sync") until cleared.
  Result<void> SetFault(const std::string& path, const nlohmann::json& fault);
  void ClearFaults();
  Result<void> CompleteEnrollment(const std::string& id);
  Result<void> ReplaceScenario(const std::string& scenario_json);
  std::vector<LoggedRequest> Requests() const;
  std::vector<LoggedRequest> RequestsTo(const std::string& path) const;
  void ClearRequests();
  // Every request also goes to this file as one JSON line.
  void SetRequestLogFile(const std::string& path);
  // A token for `server_id`, as enrollment would issue it.
  std::string IssueToken(const std::string& server_id);
  // The admin endpoints require "Authorization: Bearer <AdminToken()>".
  const std::string& AdminToken() const { return admin_token_; }

  static nlohmann::json ToJSON(const LoggedRequest& r);

 private:
  StandIn(TestPKI pki, Clock& clock);
  Result<void> Load(const nlohmann::json& scenario);
  void Route();
  void Handle(const httplib::Request& req, httplib::Response& res);
  void HandleAPI(const std::string& path, const httplib::Request& req, httplib::Response& res);
  // The user client's endpoints (client_api.cc); false: not one of them.
  // Pages a user opens in the browser (login and MFA approval): a GET
  // approves as the user's click would.
  bool HandleBrowserPage(const httplib::Request& req, httplib::Response& res);
  bool HandleClientAPI(const std::string& path, const std::string& caller, const nlohmann::json& body,
                       const httplib::Request& req, httplib::Response& res);
  // Client enrollment through the browser or with a token (no bearer token).
  bool HandleClientEnrollment(const std::string& path, const nlohmann::json& body, const httplib::Request& req,
                              httplib::Response& res);
  // Connection information, resolution and the secrets store
  // (secrets_api.cc); `tp` is the path under /teams/<team>, or "/resolve".
  bool HandleConnectAPI(const std::string& tp, const nlohmann::json& body, const httplib::Request& req,
                        httplib::Response& res);
  bool HandleSecretsAPI(const std::string& tp, const nlohmann::json& body, const httplib::Request& req,
                        httplib::Response& res);
  // With mu_ held.
  Result<void> LoadSecrets(const nlohmann::json& scenario);
  nlohmann::json SecretRecord(const nlohmann::json& o, bool with_parents);
  Result<nlohmann::json> OpenSealed(const std::string& text);
  void HandleAdmin(const std::string& path, const httplib::Request& req, httplib::Response& res);
  // A support bundle upload, streamed into the scenario's upload directory.
  void HandleDiagUpload(const httplib::Request& req, httplib::Response& res,
                        const std::function<bool(const std::function<bool(const char*, size_t)>&)>& read);
  void Log(LoggedRequest lr);
  // The server a bearer token was issued for, or empty.
  std::string Authenticate(const httplib::Request& req);
  std::string ServerObjectsDoc(const std::string& server_id);
  // Answers from the canned answers; false when none matches.
  bool Answer(const httplib::Request& req, const std::string& query, httplib::Response& res);
  void ServiceToken(const std::string& team, const httplib::Request& req, httplib::Response& res);
  std::optional<Fault> FaultFor(const std::string& path);
  // Answers with the fault's body; false when the fault has none.
  bool PlayBody(const Fault& f, httplib::Response& res);

  TestPKI pki_;
  Clock& clock_;
  std::string token_key_;
  std::string admin_token_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  nlohmann::json scenario_;                          // guarded by mu_
  struct Grant_ {
    std::string user, server;
    bool admin = false;
  };
  std::vector<Grant_> grants_;                       // guarded by mu_
  struct Enrollment {
    std::string id, server_id;
    bool completed = false;
  };
  std::map<std::string, Enrollment> enrollments_;   // guarded by mu_
  std::map<std::string, std::string> docs_;         // hash -> document sent; guarded by mu_
  std::map<std::string, RateLimit> rate_limits_;    // path -> limit; guarded by mu_
  std::vector<CannedAnswer> answers_;               // guarded by mu_
  std::map<std::string, Fault> faults_;             // path -> fault; guarded by mu_
  std::atomic<bool> stopping_{false};
  std::vector<LoggedRequest> log_;                  // guarded by mu_
  std::string log_file_;                            // guarded by mu_
  int next_id_ = 1;                                 // guarded by mu_
  struct ClientLoginState {
    bool approved = false;
    int polls = 0;
    std::string user;
  };
  std::map<std::string, ClientLoginState> logins_;  // guarded by mu_
  struct ClientEnrollment {
    std::string user;
    bool completed = false;
  };
  std::map<std::string, ClientEnrollment> client_enrollments_;  // guarded by mu_
  std::map<std::string, size_t> mfa_;               // id -> polls answered; guarded by mu_
  std::set<std::string> mfa_approved_;              // approved in the browser; guarded by mu_
  std::map<std::string, nlohmann::json> secret_objects_;  // id -> secret or folder; guarded by mu_
  std::string vault_key_;                           // the team vault's private JWK; guarded by mu_
};

// SHA3-512 of `data` in unpadded URL-safe base64 (86 characters).
std::string SyncHash(std::string_view data);

}  // namespace kx::standin
