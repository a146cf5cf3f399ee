/*
 * Wraps the protobuf runtime with checked encoding and decoding. Encode walks the message by
 * reflection and refuses any proto3 string field, at any depth, that ValidUtf8 rejects, before
 * serializing anything; Decode turns a failed parse into an error. Text and EnumText give
 * log-friendly forms, and EnumText falls back to the decimal number when no value matches.
 */
#include "svc/proto.h"

#include <climits>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include "base/errorf.h"

namespace kx::svc {
namespace pb = google::protobuf;

bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    // ASCII bytes stand alone.
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    char32_t cp;
    char32_t min;
    // The lead byte fixes the number of continuation bytes n and the smallest code point that
    // needs this length. Example: 0xE2 gives n = 2, starting bits 0x2 and minimum 0x800.
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      // Stray continuation bytes and lead bytes of 0xF8 and above are rejected.
      return false;
    }
    // The lead and its n continuation bytes need n + 1 bytes left.
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong forms, values past U+10FFFF and surrogates. Example: 0xC0 0x80 decodes to
    // 0, which is below the two-byte minimum of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

Result<void> CheckUtf8(const pb::Message& msg) {
  const pb::Reflection* r = msg.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(msg, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    // Only string fields of proto3 files are checked; bytes fields and proto2 strings pass through
    // unchecked.
    if (f->type() == pb::FieldDescriptor::TYPE_STRING &&
        f->file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO3) {
      // Storage that the reflection reference may point into when the field is not held as a
      // std::string.
      std::string scratch;
      auto check = [&](const std::string& v) -> Result<void> {
        if (!ValidUtf8(v)) return Errorf("string field {} contains invalid UTF-8", f->full_name());
        return Ok();
      };
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(msg, f); ++i) {
          KX_TRY(check(r->GetRepeatedStringReference(msg, f, i, &scratch)));
        }
      } else {
        KX_TRY(check(r->GetStringReference(msg, f, &scratch)));
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(msg, f); ++i) KX_TRY(CheckUtf8(r->GetRepeatedMessage(msg, f, i)));
      } else {
        KX_TRY(CheckUtf8(r->GetMessage(msg, f)));
      }
    }
  }
  return Ok();
}

Result<std::string> Encode(const pb::Message& msg) {
  // Checked before serializing, so nothing is written for a rejected message.
  KX_TRY_WRAP(CheckUtf8(msg), "encoding " + msg.GetTypeName());
  std::string out;
  if (!msg.SerializeToString(&out)) return Errorf("encoding {}: message too large", msg.GetTypeName());
  return out;
}

Result<void> Decode(std::string_view bytes, pb::Message* msg) {
  // ParseFromArray takes an int length, so longer input is refused before the cast.
  if (bytes.size() > static_cast<size_t>(INT_MAX) ||
      !msg->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Errorf("decoding {}: invalid wire data or invalid UTF-8 in a string field", msg->GetTypeName());
  }
  return Ok();
}

std::string Text(const pb::Message& msg) { return msg.ShortDebugString(); }

std::string EnumText(const pb::EnumDescriptor* desc, int number) {
  // A null descriptor or an unknown number falls back to the number. Example: 7 with no such value
  // gives "7".
  const pb::EnumValueDescriptor* v = desc ? desc->FindValueByNumber(number) : nullptr;
  return v ? v->name() : std::to_string(number);
}

std::string EnumText(std::string_view enum_full_name, int number) {
  return EnumText(pb::DescriptorPool::generated_pool()->FindEnumTypeByName(std::string(enum_full_name)),
                  number);
}

}  // namespace kx::svc
