// The process-wide User-Agent builder: program version, running application
// and a few short attributes, e.g. "kestrix.go/1.76.0 (kxtd; o:wa)".
#pragma once

#include <map>
#include <string>

#include "base/mutex.h"

namespace kx::client::useragent {

using AppName = std::string;
using Key = std::string;

inline constexpr const char* kAppKXT = "kxt";
inline constexpr const char* kAppKXTD = "kxtd";
inline constexpr const char* kAppGateway = "gatewayd";

// Safe for concurrent use.
class Builder {
 public:
  virtual ~Builder() = default;
  virtual std::string Build() = 0;
  virtual void SetAttribute(const Key& key, const std::string& value) = 0;
};

class userAgentBuilder final : public Builder {
 public:
  explicit userAgentBuilder(AppName app = "") : app_(std::move(app)) {}
  std::string Build() override;
  void SetAttribute(const Key& key, const std::string& value) override;
  void SetApp(const AppName& app);

 private:
  Mutex lock_;
  AppName app_ KX_GUARDED_BY(lock_);
  std::map<Key, std::string> attributes_ KX_GUARDED_BY(lock_);
};

// The process-wide builder (application name empty until set).
Builder& Default();
// Set the process-wide builder's application name and return it.
Builder& DefaultKXT();
Builder& DefaultKXTD();
Builder& DefaultKXTGateway();

}  // namespace kx::client::useragent
