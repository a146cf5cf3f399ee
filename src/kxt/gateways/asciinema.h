// Export of a recorded SSH session as an asciicast version 2 recording.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "kxt/gateways/frame_queue.h"

namespace kx::kxt::gateways {

// "unexpected session recording data, asciinema format only supports exporting ssh connection logs"
extern const Error ErrInvalidSessionLogForAsciinemaFormat;

// The type-specific data of a "pty-req" channel request.
struct ptyPayload {
  std::string Term;
  uint32_t WidthColumns = 0;
  uint32_t HeightRows = 0;
  uint32_t WidthPixels = 0;
  uint32_t HeightPixels = 0;
  std::string TermModes;
};

Result<ptyPayload> DecodePtyPayload(std::string_view payload);

// Writes a header line per "pty-req" request and an event line per chunk of
// channel data, in frame order, until the queue closes or the context ends.
// On every way out it drains the queue so the reading side can finish.
Result<void> ExportAsciinema(const Context& ctx, FrameQueue& frames, const WriteFunc& w);

}  // namespace kx::kxt::gateways
