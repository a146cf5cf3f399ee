/*
 * Turns a recorded SSH connection log into asciicast version 2 lines. A "pty-req" request becomes
 * a JSON header line, and each io frame becomes an event line with its offset in seconds, its
 * direction and its data. Export reads frames until the queue closes or the context ends.
 * ExportAsciinema wraps it so the queue is drained on every return, which lets the sending side
 * finish.
 */
#include "kxt/gateways/asciinema.h"

#include "base/cleanup.h"
#include "base/errorf.h"
#include "base/json.h"
#include "lib/ssh/wire.h"
#include "svc/connection_log/connection_log.pb.h"

namespace kx::kxt::gateways {

const Error ErrInvalidSessionLogForAsciinemaFormat = Error::Sentinel(
    "unexpected session recording data, asciinema format only supports exporting ssh connection logs");

// Fields are read in pty-req wire order: the term string, four uint32 sizes, then the modes
// string. End fails if bytes are left over.
Result<ptyPayload> DecodePtyPayload(std::string_view payload) {
  ssh::Reader r(payload);
  ptyPayload p;
  KX_ASSIGN_OR_RETURN(auto term, r.String());
  p.Term = std::string(term);
  KX_ASSIGN_OR_RETURN(p.WidthColumns, r.U32());
  KX_ASSIGN_OR_RETURN(p.HeightRows, r.U32());
  KX_ASSIGN_OR_RETURN(p.WidthPixels, r.U32());
  KX_ASSIGN_OR_RETURN(p.HeightPixels, r.U32());
  KX_ASSIGN_OR_RETURN(auto modes, r.String());
  p.TermModes = std::string(modes);
  KX_TRY(r.End());
  return p;
}

namespace {

std::string HeaderLine(const ptyPayload& p) {
  std::string out = "{\"version\":2";
  // A zero width or height is left out of the header, so "{\"version\":2,\"env\":...}" stays valid
  // JSON.
  if (p.WidthColumns != 0) out += ",\"width\":" + std::to_string(p.WidthColumns);
  if (p.HeightRows != 0) out += ",\"height\":" + std::to_string(p.HeightRows);
  out += ",\"env\":{\"TERM\":";
  AppendJSONString(out, p.Term);
  out += "}}\n";
  return out;
}

// Whole seconds and the nanosecond remainder are converted separately, so large offsets keep their
// precision: 1500000000 gives 1 + 0.5 = 1.5.
double Seconds(int64_t offset_ns) {
  return double(offset_ns / 1000000000) + double(offset_ns % 1000000000) / 1e9;
}

Result<void> Export(const Context& ctx, FrameQueue& frames, const WriteFunc& w) {
  bool saw_pty = false;
  std::string line;
  while (auto f = frames.Receive(ctx)) {
    const connection_log::Frame& frame = **f;
    if (frame.has_connection_metadata()) {
      // Metadata without SSH connection info rejects the whole log.
      if (!frame.connection_metadata().has_ssh_connection_info()) return ErrInvalidSessionLogForAsciinemaFormat;
      continue;
    }
    if (!frame.has_log_request()) continue;
    const auto& req = frame.log_request();
    // Other requests, such as exec, and other log frames are skipped.
    if (req.has_request() && req.request().request().type() == "pty-req") {
      KX_ASSIGN_OR_RETURN(auto pty, DecodePtyPayload(req.request().request().payload()));
      KX_TRY(w(HeaderLine(pty)));
      saw_pty = true;
    } else if (req.has_io()) {
      const auto& io = req.io();
      const char* kind;
      switch (io.direction()) {
        case connection_log::INCOMING: kind = "i"; break;
        case connection_log::OUTGOING: kind = "o"; break;
        default: {
          const std::string& name = connection_log::Direction_Name(io.direction());
          return Errorf("invalid direction found in log file: {}",
                        name.empty() ? std::to_string(int(io.direction())) : name);
        }
      }
      line = "[" + FormatJSONFloat(Seconds(frame.offset())) + ",\"" + kind + "\",";
      AppendJSONString(line, io.data());
      line += "]\n";
      KX_TRY(w(line));
    }
  }
  // A finished context ends the export without the pty-request check.
  if (ctx.Done()) return Ok();
  // Reached when the queue closed without any pty-req frame.
  if (!saw_pty) return Error("could not find pty request in session log. this session might not be an interactive session");
  return Ok();
}

}  // namespace

Result<void> ExportAsciinema(const Context& ctx, FrameQueue& frames, const WriteFunc& w) {
  Cleanup drain([&] { frames.Drain(ctx); });
  return Export(ctx, frames, w);
}

}  // namespace kx::kxt::gateways
