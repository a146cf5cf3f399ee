/*
 * Tests the conventions shared by the generated models: three-state nullable holders, the IsNil
 * presence test, timestamp parsing and formatting, string enums checked against allowed values,
 * field accessors, constructors and oneOf wrappers. Each test drives a type through its setters
 * and a JSON round trip and compares the exact output text. That pins key order, escaping and null
 * handling.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "client/lmx/models.h"
#include "client/lmx/systime.h"

namespace kx::client::lmx {
namespace {

// Unset and set-to-null both read as nullptr and marshal as null; only IsSet tells them apart.
TEST(Nullable, ThreeStatesAndTheirJSON) {
  NullableString s;
  EXPECT_FALSE(s.IsSet());
  EXPECT_EQ(s.Get(), nullptr);
  EXPECT_EQ(*s.MarshalJSON(), "null");

  s.Set(std::nullopt);
  EXPECT_TRUE(s.IsSet());
  EXPECT_EQ(s.Get(), nullptr);
  EXPECT_EQ(*s.MarshalJSON(), "null");

  s.Set(std::string("a<b"));
  ASSERT_NE(s.Get(), nullptr);
  EXPECT_EQ(*s.MarshalJSON(), R"("a\u003cb")");

  s.Unset();
  EXPECT_FALSE(s.IsSet());
  EXPECT_EQ(s.Get(), nullptr);

  NullableTime t;
  EXPECT_EQ(*t.MarshalJSON(), "null");
  NullableBool b;
  // Decoding null marks the holder set but without a value.
  ASSERT_TRUE(b.UnmarshalJSON("null"));
  EXPECT_TRUE(b.IsSet());
  EXPECT_EQ(b.Get(), nullptr);
  ASSERT_TRUE(b.UnmarshalJSON("true"));
  EXPECT_TRUE(*b.Get());
}

// A failed decode still leaves the holder marked set.
TEST(Nullable, DecodingFailureLeavesTheHolderSet) {
  NullableInt32 i;
  // One past the int32 maximum, so it fails here but fits the int64 holder below.
  auto s = i.UnmarshalJSON("2147483648");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "json: cannot decode number 2147483648 into int32");
  EXPECT_TRUE(i.IsSet());

  NullableInt64 l;
  ASSERT_TRUE(l.UnmarshalJSON("2147483648"));
  EXPECT_EQ(*l.Get(), 2147483648);

  NullableString str;
  // A JSON number is not accepted for a string.
  EXPECT_FALSE(str.UnmarshalJSON("5"));
  EXPECT_TRUE(str.IsSet());

  NullableTime t;
  EXPECT_FALSE(t.UnmarshalJSON(R"("yesterday")"));
  // The fraction and the +05:30 offset are kept as written.
  ASSERT_TRUE(t.UnmarshalJSON(R"("2024-02-29T23:59:59.5+05:30")"));
  EXPECT_EQ(*t.MarshalJSON(), R"("2024-02-29T23:59:59.5+05:30")");
}

// Null pointers, empty optionals, empty functions and all-zero std::array values count as nil. An
// optional holding an empty vector, an empty vector, zero, a pointer to zero, a string or a
// default model does not.
TEST(IsNil, PresenceTest) {
  std::vector<int> empty;
  std::optional<std::vector<int>> no_list;
  std::optional<std::vector<int>> empty_list = std::vector<int>{};
  int* null_ptr = nullptr;
  int zero = 0;
  std::array<int, 3> zeros{};
  std::array<int, 3> some{0, 1, 0};
  std::function<void()> no_fn;
  EXPECT_TRUE(IsNil(nullptr));
  EXPECT_TRUE(IsNil(null_ptr));
  EXPECT_TRUE(IsNil(no_list));
  // An array counts as nil only when every element is zero; the array below holds a 1.
  EXPECT_TRUE(IsNil(zeros));
  EXPECT_TRUE(IsNil(no_fn));
  EXPECT_TRUE(IsNil(std::shared_ptr<int>()));
  EXPECT_FALSE(IsNil(empty_list));
  EXPECT_FALSE(IsNil(empty));
  EXPECT_FALSE(IsNil(zero));
  EXPECT_FALSE(IsNil(&zero));
  EXPECT_FALSE(IsNil(some));
  EXPECT_FALSE(IsNil(std::string()));
  EXPECT_FALSE(IsNil(Secret{}));
}

// Format drops trailing fraction zeros, keeps at most nine digits and writes a zero offset as Z;
// parsing rejects impossible dates, hour 24, a lowercase t and a missing zone.
TEST(Time, Forms) {
  // The default Time is midnight UTC on the first day of year 1.
  EXPECT_EQ(*Time().Format(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.000Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.120000Z", "2024-01-02T03:04:05.12Z"},
      {"2024-01-02T03:04:05.123456789Z", "2024-01-02T03:04:05.123456789Z"},
      {"2024-01-02T03:04:05.1234567891Z", "2024-01-02T03:04:05.123456789Z"},
      {"2024-01-02T03:04:05-07:00", "2024-01-02T03:04:05-07:00"},
      {"2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"1600-02-29T12:00:00Z", "1600-02-29T12:00:00Z"},
  };
  // Each input must parse and then format to the expected text.
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().Message();
    EXPECT_EQ(*t->Format(), c.out) << c.in;
  }
  for (const char* bad : {"2024-01-02 03:04:05Z", "2024-01-02T03:04:05", "2024-02-30T00:00:00Z",
                          "2024-01-02T24:00:00Z", "2024-01-02T03:04:05+24:00", "2024-01-02t03:04:05Z",
                          "2024-01-02T03:04:05.Z", "24-01-02T03:04:05Z", ""}) {
    EXPECT_FALSE(Time::Parse(bad)) << bad;
  }
  // The year is checked in the time's own zone.
  auto late = Time::FromCivil(9999, 12, 31, 23, 0, 0, 0, 0);
  ASSERT_TRUE(late);
  EXPECT_TRUE(Time::FromUnix(late->Unix(), 0, 0).Format());
  auto err = Time::FromUnix(late->Unix(), 0, 3600).Format();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "Time.MarshalJSON: year outside of range [0,9999]");
  // 400 days west of the default instant lands before year 0, so formatting fails.
  EXPECT_FALSE(Time::FromUnix(Time().Unix(), 0, -3600 * 24 * 400).Format());

  // 1700000000 seconds plus 5 ns after the epoch round-trips with its nanoseconds intact.
  auto now = SystemTime(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
  EXPECT_EQ(*FromSystemTime(now).Format(), "2023-11-14T22:13:20.000000005Z");
  EXPECT_EQ(*ToSystemTime(FromSystemTime(now)), now);
  auto before = SystemTime(std::chrono::nanoseconds(-1));
  // One nanosecond before the epoch, shown at +01:00, keeps its precision across the negative
  // boundary.
  EXPECT_EQ(*FromSystemTime(before, 3600).Format(), "1970-01-01T00:59:59.999999999+01:00");
  EXPECT_EQ(*ToSystemTime(FromSystemTime(before)), before);
  // Converting the default Time to a system time fails.
  EXPECT_FALSE(ToSystemTime(Time()));
}

// A default Kty is empty and invalid. Decoding accepts only allowed values, case-sensitively, and
// leaves the value unchanged on failure; null yields an empty name, hence the message starting
// with a space.
TEST(Enum, CheckAndTexts) {
  Kty k;
  EXPECT_EQ(k.str(), "");
  EXPECT_FALSE(k.IsValid());
  ASSERT_TRUE(k.UnmarshalJSON(R"("RSA")"));
  EXPECT_EQ(k, "RSA");
  EXPECT_TRUE(k.IsValid());
  auto s = k.UnmarshalJSON(R"("rsa")");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "rsa is not a valid Kty");
  EXPECT_EQ(k, "RSA");  // unchanged
  s = k.UnmarshalJSON("null");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), " is not a valid Kty");
  EXPECT_FALSE(k.UnmarshalJSON("1"));
  EXPECT_EQ(AllowedKtyEnumValues.size(), 4u);
  EXPECT_EQ(AllowedAlgEnumValues[0], "RSA-OAEP-256");
  ASSERT_TRUE(k.Ptr());
  EXPECT_EQ(*k.Ptr(), k);
}

// Get returns a zero value when a field is absent or null; GetOk returns a null pointer in both
// cases, and its flag tells them apart.
TEST(Accessors, PresenceKinds) {
  Secret s;
  ASSERT_TRUE(s.UnmarshalJSON(R"({"id":"i","name":"n","description":null})"));
  EXPECT_TRUE(s.HasDescription());
  EXPECT_EQ(s.GetDescription(), "");
  auto [desc, set] = s.GetDescriptionOk();
  EXPECT_EQ(desc, nullptr);
  EXPECT_TRUE(set);
  EXPECT_FALSE(s.HasPath());
  EXPECT_TRUE(s.GetPath().empty());
  EXPECT_EQ(s.GetPathOk().first, nullptr);
  // Keys are written sorted, and an explicit null is kept.
  EXPECT_EQ(*s.MarshalJSON(), R"({"description":null,"id":"i","name":"n"})");
  s.UnsetDescription();
  EXPECT_FALSE(s.HasDescription());
  EXPECT_EQ(*s.MarshalJSON(), R"({"id":"i","name":"n"})");
  s.SetDescriptionNil();
  EXPECT_EQ(*s.MarshalJSON(), R"({"description":null,"id":"i","name":"n"})");
  s.SetDescription("d");
  EXPECT_EQ(s.GetDescription(), "d");
  // An empty list still counts as set and is written as [].
  s.SetPath({});
  EXPECT_TRUE(s.HasPath());
  EXPECT_EQ(*s.MarshalJSON(), R"({"description":"d","id":"i","name":"n","path":[]})");

  // Required nullable: always written; only GetOk's flag tells absent from null.
  User absent, null;
  ASSERT_TRUE(absent.UnmarshalJSON("{}"));
  ASSERT_TRUE(null.UnmarshalJSON(R"({"details":null,"deleted_at":null})"));
  // An absent required nullable field and an explicit null marshal identically.
  EXPECT_EQ(*absent.MarshalJSON(), *null.MarshalJSON());
  EXPECT_EQ(*absent.MarshalJSON(),
            R"({"deleted_at":null,"details":null,"id":"","name":"","status":"","team_name":"","user_type":""})");
  EXPECT_FALSE(absent.GetDetailsOk().second);
  EXPECT_TRUE(null.GetDetailsOk().second);
  EXPECT_FALSE(absent.GetDeletedAtOk().second);
  EXPECT_TRUE(null.GetDeletedAtOk().second);
  // For an absent nested model, Get returns a default-constructed one.
  EXPECT_EQ(absent.GetDetails(), UserDetails{});
  User with;
  ASSERT_TRUE(with.UnmarshalJSON(R"({"details":{"email":"a@b"},"deleted_at":"2024-05-06T07:08:09Z"})"));
  EXPECT_TRUE(with.GetDetailsOk().second);
  EXPECT_EQ(with.GetDetails().GetEmail(), "a@b");
  EXPECT_EQ(*with.GetDeletedAt().Format(), "2024-05-06T07:08:09Z");
  User again;
  // Decoding the marshalled text gives back an equal User.
  ASSERT_TRUE(again.UnmarshalJSON(*with.MarshalJSON()));
  EXPECT_EQ(again, with);

  // Free JSON objects: absent gives an empty object and false.
  SelectorServerLabelServerSelector sel;
  // For a free-form object, GetOk returns a pointer to an empty JsonValue even when absent,
  // flagged false.
  auto [labels, has] = sel.GetLabelsOk();
  ASSERT_NE(labels, nullptr);
  EXPECT_EQ(*labels, JsonValue());
  EXPECT_FALSE(has);
  ASSERT_TRUE(sel.UnmarshalJSON(R"({"labels":{}})"));
  EXPECT_TRUE(sel.GetLabelsOk().second);
  EXPECT_EQ(*sel.MarshalJSON(), R"({"labels":{}})");

  // Optional nested models and their zero values.
  UserAccessMethodSecretDetails d;
  // An absent optional nested model still yields a zero value through Get.
  EXPECT_FALSE(d.GetPrivileges().GetList());
  EXPECT_FALSE(d.HasPrivileges());
}

// Constructors fill the fields they take, and optional fields appear in the output only once set.
TEST(Constructors, SetNamedFields) {
  SecretResolveParent rg, pr;
  rg.SetName("rg");
  rg.SetType("resource_group");
  pr.SetName("pr");
  pr.SetType("project");
  auto r = NewResolveSecretOrFolderRequest(rg, pr);
  EXPECT_EQ(*r.MarshalJSON(),
            R"({"project":{"name":"pr","type":"project"},"resource_group":{"name":"rg","type":"resource_group"}})");
  r.SetParentFolderPath("");
  EXPECT_EQ(*r.MarshalJSON(),
            R"({"parent_folder_path":"","project":{"name":"pr","type":"project"},)"
            R"("resource_group":{"name":"rg","type":"resource_group"}})");
  // Default nested models are still written, as {}.
  EXPECT_EQ(*NewResolveSecretOrFolderRequest({}, {}).MarshalJSON(), R"({"project":{},"resource_group":{}})");
  EXPECT_EQ(*NewResolveResourceNamesRequest({"db1"}).MarshalJSON(), R"({"names":["db1"]})");
  // A default request writes its list as null, unlike the constructor's ["db1"].
  EXPECT_EQ(*ResolveResourceNamesRequest().MarshalJSON(), R"({"names":null})");
  EXPECT_EQ(*NewSecretFolderCreateRequest("f").MarshalJSON(), R"({"name":"f"})");
  auto c = NewSecretCreateOrUpdateRequestWithDefaults();
  // Required strings default to empty but are still written.
  EXPECT_EQ(*c.MarshalJSON(), R"({"name":"","parent_folder_id":"","secret_jwe":""})");
  c.SetDescriptionNil();
  c.SetSecretJwe(EncryptedString{R"({"protected":"x"})"});
  // The encrypted value is written as a JSON string, with its inner quotes escaped.
  EXPECT_EQ(*c.MarshalJSON(),
            R"({"description":null,"name":"","parent_folder_id":"","secret_jwe":"{\"protected\":\"x\"}"})");
  EXPECT_EQ(*NewSecretFolderUpdateRequestWithDefaults().MarshalJSON(), R"({"name":""})");
}

// With nothing set, the wrapper reports monostate and marshals to empty text, not null; after a
// decode, GetActualInstance points at the matched alternative.
TEST(OneOf, ActualInstanceAndEncoding) {
  ServerInstanceDetails d;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(d.GetActualInstance()));
  EXPECT_EQ(*d.MarshalJSON(), "");
  ASSERT_TRUE(d.UnmarshalJSON(R"({"_type":"gce","instance_id":"i","project_id":"p","zone_id":"z"})"));
  ASSERT_TRUE(std::holds_alternative<const Gce*>(d.GetActualInstance()));
  EXPECT_EQ(std::get<const Gce*>(d.GetActualInstance())->GetProjectId(), "p");
  EXPECT_EQ(*d.MarshalJSON(), R"({"_type":"gce","instance_id":"i","project_id":"p","zone_id":"z"})");
  // A later match replaces the earlier alternative.
  ASSERT_TRUE(d.UnmarshalJSON(R"({"_type":"aws"})"));
  // Decoding a different _type clears the earlier alternative.
  EXPECT_FALSE(d.Gce);
  ASSERT_TRUE(d.Aws);

  TeamUserAttributeAttributeValue v;
  // With two alternatives set at once, only one is written.
  v.String = "s";
  v.Int32 = 7;
  EXPECT_EQ(*v.MarshalJSON(), "7");  // Int32 is declared first
}

}  // namespace
}  // namespace kx::client::lmx
