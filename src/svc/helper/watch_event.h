// Watch events of the helper-application protocol.
#pragma once

#include "base/error.h"
#include "svc/helper/helper.pb.h"

namespace kx::svc::helper {

// A new event whose payload packs `payload` with the bare type URL
// "helper.ModalErrorPayload"; event_type stays unset (WET_MODAL_ERROR). Fails
// with the encoder's error, building nothing, when the payload cannot be encoded.
Result<::helper::WatchEvent> AsWatchEvent(const ::helper::ModalErrorPayload& payload);

}  // namespace kx::svc::helper
