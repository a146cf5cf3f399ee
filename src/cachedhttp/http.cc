#include "cachedhttp/http.h"

#include <strings.h>

#include <cmath>

#include <fmt/format.h>

namespace kx::cachedhttp {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string FormatFloat(double v) {
  std::string s = fmt::format("{:.9f}", v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

void Header::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) return f.second;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) return true;
  }
  return false;
}

std::string DurationText(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? uint64_t(-(ns + 1)) + 1 : uint64_t(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + FormatFloat(double(u) / 1e3) + "µs";
  if (u < 1000000000) return sign + FormatFloat(double(u) / 1e6) + "ms";
  uint64_t h = u / 3600000000000ULL;
  u -= h * 3600000000000ULL;
  uint64_t m = u / 60000000000ULL;
  u -= m * 60000000000ULL;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += FormatFloat(double(u) / 1e9) + "s";
  return out;
}

std::string Timing::String() const {
  return fmt::format(
      "{{DNSLookup:{} TCPConnection:{} TLSHandshake:{} ServerProcessing:{} ContentTransfer:{} "
      "NameLookup:{} Connect:{} Pretransfer:{} StartTransfer:{} Total:{}}}",
      DurationText(DNSLookup), DurationText(TCPConnection), DurationText(TLSHandshake),
      DurationText(ServerProcessing), DurationText(ContentTransfer), DurationText(NameLookup),
      DurationText(Connect), DurationText(Pretransfer), DurationText(StartTransfer), DurationText(Total));
}

Result<Response> Client::Do(Request& req) const {
  Context parent = req.ctx;
  auto [ctx, cancel] = WithTimeout(parent, timeout_);
  req.ctx = ctx;
  auto r = transport_->RoundTrip(req);
  cancel();
  req.ctx = parent;
  if (!r && parent.Done()) return *parent.Err();
  if (!r && ctx.Done()) {
    // Not the caller's deadline: keep it apart from context errors.
    return Error(fmt::format("{} {}: Client.Timeout exceeded ({})", req.method, req.url, DurationText(timeout_)));
  }
  return r;
}

}  // namespace kx::cachedhttp
