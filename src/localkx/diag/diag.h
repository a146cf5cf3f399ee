// Support bundles: what support needs to look at an installation (logs,
// configuration files, the device record, the client state with its secrets
// blanked) gathered into one zip file, and its upload to the support service.
// A bundle is a list of providers; each yields entries, each entry becomes one
// zip member. Failures of single providers or entries are listed in the
// member meta/errors.json instead of stopping the collection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "localkx/device/device.h"

namespace kx::localkx::state {
class State;
}
namespace kx::client::useragent {
class Builder;
}

namespace kx::localkx::diag {

enum class DiagMode : int { Kxt = 0, Kxtd = 1, Gatewayd = 2 };

// What a member's header records of its source.
struct FileStat {
  std::string name;
  uint64_t size = 0;
  SystemTime mod_time{};
  uint32_t mode = 0;  // permission bits
  bool is_dir = false;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to out.size() bytes; 0 at the end.
  virtual Result<size_t> Read(std::span<char> out) = 0;
};

// One zip member.
class Data {
 public:
  virtual ~Data() = default;
  virtual void Close() = 0;
  virtual Result<FileStat> FileInfo(const Context& ctx) = 0;
  virtual Result<std::unique_ptr<ByteReader>> Reader(const Context& ctx) = 0;
  virtual std::string ZipFileName() const = 0;
};
using DataList = std::vector<std::unique_ptr<Data>>;

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<DataList> Data(const Context& ctx) = 0;
  virtual std::string Name() const = 0;
  virtual Result<void> Open(const Context& ctx) = 0;
};

// A member with fixed content (mode 0644, stamped now).
std::unique_ptr<Data> BytesData(std::string name, std::string bytes);
// A member copied from a regular file; anything else is an error of FileInfo.
std::unique_ptr<Data> FileData(std::string zip_name, std::string path);

// What the providers need beyond the device record's options.
struct Options {
  device::Options device;
  // The client state; the state file in its default place when unset.
  std::function<Result<state::State>()> load_state;
};

// The temporary bundle's file name pattern ("*": random digits).
inline constexpr const char* kZipPattern = "ruvo-zna-diagnostics-*.zip";
// The support service, unless KXT_DIAG_HOST names another.
inline constexpr const char* kDefaultSupportHost = "diagnostics.kestrix.com";

struct SubmitResult {
  std::string support_code;
};

class D {
 public:
  // Each creates the empty temporary zip (mode 0600) in the temporary directory.
  static Result<std::unique_ptr<D>> NewClientDiags(const Options& opts);
  static Result<std::unique_ptr<D>> NewServerDiags(const Options& opts);
  static Result<std::unique_ptr<D>> NewGatewayDiags(const Options& opts);
  // A bundle of the given providers.
  static Result<std::unique_ptr<D>> New(std::vector<std::unique_ptr<Provider>> providers);
  ~D();

  // Fills the zip. Only a zip that cannot be written, a cancellation seen by a
  // provider and failures writing the meta members end it with an error.
  Result<void> Gather(const Context& ctx);
  // Cancels a collection in progress; safe from any thread. Keeps the zip.
  void Close();
  const std::string& ZipPath() const { return zip_path_; }
  const std::vector<std::unique_ptr<Provider>>& Providers() const { return providers_; }

  // Uploads the zip to url_format with "%s" replaced by the support host.
  // No time-out but the context's.
  Result<SubmitResult> submit(const Context& ctx, const std::string& url_format, client::useragent::Builder* user_agent,
                              const std::string& forward_proxy);

 private:
  D() = default;

  Mutex mu_;
  CancelFunc cancel_ KX_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Provider>> providers_;
  std::string zip_path_;
};

// The support command: gathers the bundle of `mode`, then uploads it
// (`submit`) or copies it into the working directory (`keep`). Messages go to
// standard error. `opts` null: empty options.
Result<void> Run(const Context& ctx, bool keep, bool submit, DiagMode mode, const std::string& forward_proxy,
                 const Options* opts);

// Where the bundles look; tests of the providers use them.
std::string SystemLogsDir();     // the service account's Kestrix\Logs
std::string SystemProfileDir();  // C:/Windows/System32/config/systemprofile on this host

}  // namespace kx::localkx::diag
