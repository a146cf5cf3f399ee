#include "svc/helper/watch_event.h"

#include "svc/proto.h"

namespace kx::svc::helper {

Result<::helper::WatchEvent> AsWatchEvent(const ::helper::ModalErrorPayload& payload) {
  KX_ASSIGN_OR_RETURN(std::string value, Encode(payload));
  ::helper::WatchEvent ev;
  // Not Any::PackFrom: that would put a "/" or a domain in front of the name.
  ev.mutable_payload()->set_type_url(payload.GetDescriptor()->full_name());
  ev.mutable_payload()->set_value(std::move(value));
  return ev;
}

}  // namespace kx::svc::helper
