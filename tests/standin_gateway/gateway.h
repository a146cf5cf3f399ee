// The stand-in gateway: the gateway services over mutual TLS (its own chain
// and key, client certificates from a scenario CA) relaying to loopback
// targets, and the developer service in plaintext on loopback. Every call is
// written to the request log as one JSON line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kx::standin {

class StandInGateway {
 public:
  virtual ~StandInGateway() = default;
  virtual int Port() const = 0;     // TLS services on 127.0.0.1
  virtual int DevPort() const = 0;  // plaintext Dev service (0: none)
  // The request log so far, one JSON text per entry.
  virtual std::vector<std::string> Log() const = 0;
  virtual void Stop() = 0;
};

// `scenarioJSON` as described in README.md; paths in it are used as given.
// `logPath`, when not empty, gets every entry as a line too.
Result<std::unique_ptr<StandInGateway>> StartStandInGateway(const std::string& scenarioJSON,
                                                            const std::string& logPath = "");

}  // namespace kx::standin
