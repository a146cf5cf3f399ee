/*
 * Tests AsWatchEvent: the bare type URL, the exact bytes of an event built from an empty payload,
 * a round trip of the payload, and the failure when the payload cannot be encoded.
 */
#include "svc/helper/watch_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "svc/proto.h"

namespace kx::svc::helper {
namespace {

TEST(AsWatchEvent, EmptyPayload) {
  auto ev = AsWatchEvent(::helper::ModalErrorPayload());
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->payload().type_url(), "helper.ModalErrorPayload");
  EXPECT_EQ(ev->payload().value(), "");
  EXPECT_EQ(ev->event_type(), ::helper::WET_MODAL_ERROR);
  auto enc = Encode(*ev);
  ASSERT_TRUE(enc);
  // 0x12 is field 2 with length 0x1a = 26, inside which 0x0a 0x18 holds the 24-byte type URL; the
  // empty value and event_type 0 are not written, so the total is 4 + 24 = 28 bytes.
  EXPECT_EQ(*enc, std::string("\x12\x1a\x0a\x18") + "helper.ModalErrorPayload");
  EXPECT_EQ(enc->size(), 28u);
}

TEST(AsWatchEvent, PayloadDecodesBack) {
  ::helper::ModalErrorPayload p;
  p.set_error_type(::helper::MET_WARNING);
  p.set_title("Disk");
  p.set_body("Almost full — 95%");
  p.set_errordetail("ENOSPC");
  auto ev = AsWatchEvent(p);
  ASSERT_TRUE(ev);
  ::helper::ModalErrorPayload back;
  ASSERT_TRUE(Decode(ev->payload().value(), &back));
  EXPECT_EQ(back.error_type(), ::helper::MET_WARNING);
  EXPECT_EQ(back.title(), "Disk");
  EXPECT_EQ(back.body(), "Almost full — 95%");
  EXPECT_EQ(back.errordetail(), "ENOSPC");
}

TEST(AsWatchEvent, InvalidUtf8BuildsNothing) {
  // Tries each of the three string fields in turn; "x\xc3" ends in a truncated sequence.
  for (int field = 0; field < 3; ++field) {
    ::helper::ModalErrorPayload p;
    std::string bad = "x\xc3";
    if (field == 0) p.set_title(bad);
    if (field == 1) p.set_body(bad);
    if (field == 2) p.set_errordetail(bad);
    auto ev = AsWatchEvent(p);
    ASSERT_FALSE(ev) << field;
    EXPECT_THAT(ev.error().Message(), ::testing::HasSubstr("invalid UTF-8"));
  }
}

}  // namespace
}  // namespace kx::svc::helper
