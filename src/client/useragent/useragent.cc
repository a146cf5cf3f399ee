/*
 * Builds the User-Agent string under a mutex from the program version, the application name and an
 * attribute map ordered by key. It also keeps one builder for the whole process, whose application
 * name the DefaultKXT family overwrites.
 */
#include "client/useragent/useragent.h"

#include "version/version.h"

namespace kx::client::useragent {

std::string userAgentBuilder::Build() {
  MutexLock l(lock_);
  std::string s = "kestrix.go/" + version::Version() + " (" + app_ + "; ";
  for (const auto& [k, v] : attributes_) s += k + ":" + v + " ";
  // This drops the last space: with no attributes that is the space after ";", giving "(kxtd;)",
  // and with "o"="wa" it is the space after "o:wa", giving "(kxtd; o:wa)".
  s.pop_back();
  s += ")";
  return s;
}

void userAgentBuilder::SetAttribute(const Key& key, const std::string& value) {
  MutexLock l(lock_);
  attributes_[key] = value;
}

void userAgentBuilder::SetApp(const AppName& app) {
  MutexLock l(lock_);
  app_ = app;
}

namespace {
userAgentBuilder& DefaultBuilder() {
  // The builder is never deleted, so it stays valid through process exit.
  static userAgentBuilder* b = new userAgentBuilder();
  return *b;
}
}  // namespace

Builder& Default() { return DefaultBuilder(); }

Builder& DefaultKXT() {
  DefaultBuilder().SetApp(kAppKXT);
  return DefaultBuilder();
}

Builder& DefaultKXTD() {
  DefaultBuilder().SetApp(kAppKXTD);
  return DefaultBuilder();
}

Builder& DefaultKXTGateway() {
  DefaultBuilder().SetApp(kAppGateway);
  return DefaultBuilder();
}

}  // namespace kx::client::useragent
