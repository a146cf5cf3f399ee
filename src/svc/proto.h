// What every message and enum of the remote-access schemas offers beyond the
// generated code: an encoder that refuses invalid UTF-8 in string fields (the
// C++ runtime would write it), a decoder returning errors, the one-line text
// form for log fields, and the enum text form.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace google::protobuf {
class EnumDescriptor;
class Message;
}  // namespace google::protobuf

namespace kx::svc {

// The binary form. Fails, writing nothing, when a string field anywhere in the
// message holds invalid UTF-8.
Result<std::string> Encode(const google::protobuf::Message& msg);

// Replaces the contents of `msg` with the decoded bytes. Unknown fields are
// kept and written again by Encode.
Result<void> Decode(std::string_view bytes, google::protobuf::Message* msg);

// Fails naming the first string field (full name) that holds invalid UTF-8.
Result<void> CheckUtf8(const google::protobuf::Message& msg);

// Protocol-buffer text format on one line; for log fields, never parsed.
std::string Text(const google::protobuf::Message& msg);

// The value's name, or its decimal number when the enum has no such value.
std::string EnumText(const google::protobuf::EnumDescriptor* desc, int number);
// The same, by the enum's full name ("tunnel.PasswordEncryptType").
std::string EnumText(std::string_view enum_full_name, int number);

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values
// past U+10FFFF).
bool ValidUtf8(std::string_view s);

}  // namespace kx::svc
