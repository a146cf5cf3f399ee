/*
 * Checks an address and starts the desktop browser on it. createSafeURL parses with libcurl,
 * demands https, a host that is a dotted name or an IP address, and a port in range, then returns
 * curl's rebuilt form. OpenURL honours KXT_NO_BROWSER, checks the address, then calls the current
 * launcher. The launcher is one process-wide function guarded by launcher_mu; it defaults to
 * StartBrowser, which forks and execs xdg-open without waiting for the browser.
 */
#include "browser/browser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <curl/curl.h>
#include <re2/re2.h>

#include "base/mutex.h"
#include "base/oserror.h"
#include "base/unique_fd.h"
#include "lib/log/logger.h"

namespace kx::browser {
namespace {

const RE2& hostnameMatcher() {
  // Needs at least two labels, and the last must start with a letter: "localhost" has no dot and
  // "example.1com" ends in a digit-led label, so both fail. Labels hold letters, digits and
  // hyphens but can't start with a hyphen.
  static const RE2* re = new RE2(
      R"(^([a-zA-Z0-9]{1}[a-zA-Z0-9-]{0,62})(\.[a-zA-Z0-9]{1}[a-zA-Z0-9-]{0,62})*?(\.[a-zA-Z]{1}[a-zA-Z0-9]{0,62})$)");
  return *re;
}

bool IsIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string Part(CURLU* u, CURLUPart what) {
  char* out = nullptr;
  // A missing part or a failure gives "", which callers treat as absent.
  if (curl_url_get(u, what, &out, 0) != CURLUE_OK || !out) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

// Starts `xdg-open url` in its own session through a second fork, so the
// browser is never our child to reap; an exec failure comes back through a
// close-on-exec pipe.
Result<void> StartBrowser(const std::string& url) {
  int p[2];
  // Close-on-exec, so a successful exec closes the write end and the parent's read gets end of
  // file.
  if (::pipe2(p, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  UniqueFd rd(p[0]), wr(p[1]);
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = ::fork();
  if (pid < 0) return ErrnoError("fork", errno);
  if (pid == 0) {
    ::setsid();
    pid_t g = ::fork();
    // The middle child exits at once, so the waitpid below returns quickly and the grandchild is
    // no child of ours.
    if (g != 0) ::_exit(g < 0 ? 1 : 0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);  // standard output may carry an SSH stream
    }
    ::execvp(argv[0], const_cast<char* const*>(argv));
    int e = errno;
    (void)!::write(wr.get(), &e, sizeof e);
    ::_exit(127);
  }
  // The parent's copy of the write end must close first, or the read below would never see end of
  // file.
  wr.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t n;
  // Reads 0 bytes when the exec succeeded, and an int holding errno when it failed.
  while ((n = ::read(rd.get(), &e, sizeof e)) < 0 && errno == EINTR) {
  }
  if (n == sizeof e) return PathError("exec", "xdg-open", e);
  return Ok();
}

Mutex launcher_mu;
Launcher& launcher() {
  // Never freed, so it stays usable however static objects are torn down.
  static auto* l = new Launcher(StartBrowser);
  return *l;
}

}  // namespace

Launcher SetLauncher(Launcher l) {
  MutexLock g(launcher_mu);
  // Swapped under the mutex, so OpenURL never sees a half-set launcher.
  Launcher old = std::move(launcher());
  launcher() = std::move(l);
  return old;
}

Result<std::string> createSafeURL(const std::string& requested) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return Error("could not parse URL: out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, requested.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    Error cause(curl_url_strerror(rc));
    log::WithFields({{"url", requested}, {"error", cause}}).Debug("could not parse URL");
    return cause.Embed("could not parse URL: " + cause.Message());
  }
  std::string scheme = Part(u.get(), CURLUPART_SCHEME);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https") return Error("only 'https' scheme is permitted");
  std::string host = Part(u.get(), CURLUPART_HOST);
  // IPv6 hosts come back in brackets; "[::1]" becomes "::1" for inet_pton.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!RE2::FullMatch(host, hostnameMatcher()) && !IsIP(host)) {
    return Error("not a valid RFC1123 hostname or IP address");
  }
  std::string port = Part(u.get(), CURLUPART_PORT);
  if (!port.empty()) {
    // Five digits at most keeps atoi in range before the 1 to 65535 check; "0" fails that check.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
      return Error("invalid port number");
    }
    int n = std::atoi(port.c_str());
    if (n < 1 || n > 65535) return Error("port number outside valid range");
  }
  // The browser gets curl's rebuilt form, not the text as it came.
  return Part(u.get(), CURLUPART_URL);
}

Result<void> OpenURL(const std::string& requested) {
  log::WithField("url", requested).Debug("requested to launch browser");
  if (const char* v = std::getenv("KXT_NO_BROWSER"); v && *v) return Error("KXT_NO_BROWSER is set");
  KX_ASSIGN_OR_RETURN(std::string url, createSafeURL(requested));
  Launcher l;
  {
    MutexLock g(launcher_mu);
    // Copied under the lock and called outside it, so a slow launch doesn't hold the mutex.
    l = launcher();
  }
  return l(url);
}

}  // namespace kx::browser
