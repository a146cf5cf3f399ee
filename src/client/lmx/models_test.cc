// Decoding and re-encoding of every model area: each case is an input text and
// the bytes written back, or the failure text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json.h"
#include "client/lmx/models.h"

namespace kx::client::lmx {
namespace {

// Returns the written bytes, or the failure text after "decode: " or "encode: ", so each table row
// checks success and either failing stage with one string comparison. A fresh M on each call keeps
// the rows independent.
template <typename M>
std::string RoundTrip(std::string_view in) {
  M m;
  if (auto s = m.UnmarshalJSON(in); !s) return "decode: " + s.error().Message();
  auto out = m.MarshalJSON();
  // Reached only after a full decode, so an encode failure such as a oneOf with no alternative is
  // told apart from a decode failure.
  if (!out) return "encode: " + out.error().Message();
  return *out;
}

// One table row. `run` is a RoundTrip instance and so picks the model type, which lets rows of
// different models share one array. `want` is the expected bytes or the failure text. An empty
// `want` means the write succeeded with no bytes, as happens for a oneOf holding no alternative.
struct Case {
  const char* name;
  std::string (*run)(std::string_view);
  const char* in;
  const char* want;
};

// Holds no state; each row arrives through GetParam.
class RoundTrips : public testing::TestWithParam<Case> {};

// One test per row; each suite below feeds its table of rows to this test.
TEST_P(RoundTrips, WritesExpectedBytes) {
  const Case& c = GetParam();
  // `c.in` is printed on failure because the row's name appears only in the test name.
  EXPECT_EQ(c.run(c.in), c.want) << c.in;
}

// The row's name becomes the test name suffix, so names must be unique within a suite and made
// only of letters, digits and underscores, as gtest requires.
std::string CaseName(const testing::TestParamInfo<Case>& i) { return i.param.name; }

// Model conventions.
const Case kConventions[] = {
    {"OnlyIdAndName", RoundTrip<Secret>, R"({"name":"n","id":"i"})", R"({"id":"i","name":"n"})"},
    {"MissingRequiredKey", RoundTrip<Secret>, R"({"name":"n"})", R"({"id":"","name":"n"})"},
    {"NullLeavesRequiredUnchanged", RoundTrip<Secret>, R"({"id":null,"name":"n"})", R"({"id":"","name":"n"})"},
    {"KeyInOtherCase", RoundTrip<Secret>, R"({"ID":"i","Name":"n"})", R"({"id":"i","name":"n"})"},
    {"LaterKeyWins", RoundTrip<Secret>, R"({"id":"exact","ID":"folded"})", R"({"id":"folded","name":""})"},
    {"KelvinSignFolds", RoundTrip<RawJSONWebKey>, "{\"\xE2\x84\xAAid\":\"k1\"}", R"({"kid":"k1"})"},
    {"UnknownKeysSkipped", RoundTrip<Secret>, R"({"id":"i","name":"n","extra":{"a":[1]}})",
     R"({"id":"i","name":"n"})"},
    {"NullModel", RoundTrip<Secret>, "null", R"({"id":"","name":""})"},
    {"NotAnObject", RoundTrip<Secret>, "[]", "decode: json: cannot decode array into Secret"},
    {"Malformed", RoundTrip<Secret>, R"({"id":)",
     "decode: invalid JSON: parse error at line 1, column 7: syntax error while parsing value - unexpected end "
     "of input; expected '[', '{', or a literal"},
    {"WrongType", RoundTrip<Secret>, R"({"id":5})",
     "decode: json: cannot decode number 5 into field Secret.id (string)"},
    {"OptionalListEmpty", RoundTrip<Secret>, R"({"path":[]})", R"({"id":"","name":"","path":[]})"},
    {"OptionalListNull", RoundTrip<Secret>, R"({"path":null})", R"({"id":"","name":""})"},
    {"ListElementNull", RoundTrip<Secret>, R"({"path":[null,{"id":"f"}]})",
     R"({"id":"","name":"","path":[{"id":"","name":""},{"id":"f","name":""}]})"},
    {"EscapesAndInvalidUTF8", RoundTrip<Secret>, "{\"id\":\"<a&b>\\u2028\\u2029\",\"name\":\"x\xff\"}",
     "{\"id\":\"\\u003ca\\u0026b\\u003e\\u2028\\u2029\",\"name\":\"x\xEF\xBF\xBD\"}"},
    {"RequiredNullableNeverSet", RoundTrip<Client>, "{}",
     R"({"deleted_at":"0001-01-01T00:00:00Z","description":"","encrypted":false,"hostname":"","id":"",)"
     R"("os":"","state":null,"user_name":null})"},
    {"EnumOutsideList", RoundTrip<SecretOrFolderListResponse>, R"({"type":"secret"})",
     "decode: secret is not a valid SecretType"},
    {"RequiredEnumNull", RoundTrip<SecretOrFolderListResponse>, R"({"type":null})",
     "decode:  is not a valid SecretType"},
    {"RequiredEnumAbsentWrittenEmpty", RoundTrip<SecretOrFolderListResponse>, R"({"id":"i"})",
     R"({"id":"i","name":"","project":{},"resource_group":{},"type":""})"},
    {"OptionalEnumNull", RoundTrip<RawJSONWebKey>, R"({"alg":null,"kty":null,"crv":null})", "{}"},
    {"IntegerOnly", RoundTrip<ConditionsAccessRequests>, R"({"expires_after_seconds":1.0})",
     "decode: json: cannot decode number 1.0 into field ConditionsAccessRequests.expires_after_seconds "
     "(int32)"},
    {"NoExponent", RoundTrip<ConditionsAccessRequests>, R"({"expires_after_seconds":1e3})",
     "decode: json: cannot decode number 1000.0 into field ConditionsAccessRequests.expires_after_seconds "
     "(int32)"},
    {"Int32Range", RoundTrip<ConditionsAccessRequests>, R"({"expires_after_seconds":2147483648})",
     "decode: json: cannot decode number 2147483648 into field ConditionsAccessRequests.expires_after_seconds "
     "(int32)"},
    {"Int32Min", RoundTrip<ConditionsAccessRequests>, R"({"expires_after_seconds":-2147483648})",
     R"({"expires_after_seconds":-2147483648})"},
    {"Int64Range", RoundTrip<UserAccessConditional>, R"({"expires_after_seconds":2147483648})",
     R"({"expires_after_seconds":2147483648})"},
    {"Int64Overflow", RoundTrip<UserAccessConditional>, R"({"expires_after_seconds":9223372036854775808})",
     "decode: json: cannot decode number 9223372036854775808 into field "
     "UserAccessConditional.expires_after_seconds (int64)"},
    {"BoolNotFromText", RoundTrip<ConditionsGateway>, R"({"session_recording":"true"})",
     "decode: json: cannot decode string into field ConditionsGateway.session_recording (bool)"},
    {"TimeNotRFC3339", RoundTrip<Client>, R"({"deleted_at":"2024-01-01"})",
     "decode: parsing time \"2024-01-01\" as RFC 3339: invalid format"},
};
// These rows fix the model conventions. Keys match case-insensitively, and the last matching key
// wins; unknown keys are skipped. Null leaves a required field unchanged and drops an optional
// one. Output keys are sorted, with <, > and & escaped and invalid UTF-8 written as U+FFFD.
// Integers must have no fraction or exponent and must fit the field's width. Required fields are
// written even when absent, including nullables never set. A required enum given as null fails its
// check, while an absent one is written as "".
INSTANTIATE_TEST_SUITE_P(Conventions, RoundTrips, testing::ValuesIn(kConventions), CaseName);

// Secrets, vault keys, access methods.
const Case kSecrets[] = {
    {"ListingKeyValueSecret", RoundTrip<ListTopLevelSecretFoldersForTeam200Response>,
     R"({"list":[{"id":"s","type":"key_value_secret","project":{"id":"p","type":"project"}}]})",
     R"({"list":[{"id":"s","name":"","project":{"id":"p","type":"project"},)"
     R"("resource_group":{},"type":"key_value_secret"}]})"},
    {"ListingBadType", RoundTrip<ListTopLevelSecretFoldersForTeam200Response>,
     R"({"list":[{"type":"folder"},{"type":"secret"}]})", "decode: secret is not a valid SecretType"},
    {"RevealWithoutPath", RoundTrip<SecretRevealResponse>, R"({"id":"s","secret_jwe":"j"})",
     R"({"id":"s","name":"","secret_jwe":"j"})"},
    {"RefusalWithoutList", RoundTrip<ListTopLevelSecretFoldersForProject403Response>, "{}", "{}"},
    {"RefusalEmptyList", RoundTrip<ListTopLevelSecretFoldersForProject403Response>, R"({"list":[]})",
     R"({"list":[]})"},
    {"KeySetWithoutKeys", RoundTrip<GetVaultJWKSResponse>, "{}", "{}"},
    {"KeySetEmpty", RoundTrip<GetVaultJWKSResponse>, R"({"keys":[]})", R"({"keys":[]})"},
    {"KeyUnknownAlg", RoundTrip<GetVaultJWKSResponse>, R"({"keys":[{"kty":"EC","alg":"ECDH-ES+A256KW"}]})",
     "decode: ECDH-ES+A256KW is not a valid Alg"},
    {"KeyUnknownKty", RoundTrip<RawJSONWebKey>, R"({"kty":"XYZ"})", "decode: XYZ is not a valid Kty"},
    {"KeyOKPCurve", RoundTrip<RawJSONWebKey>, R"({"kty":"OKP","crv":"X25519"})",
     "decode: X25519 is not a valid Curve"},
    {"KeyWithoutAlg", RoundTrip<RawJSONWebKey>, R"({"kty":"RSA","key_ops":["encrypt"],"x5c":[]})",
     R"({"kty":"RSA","x5c":[]})"},
    {"KeyEveryField", RoundTrip<RawJSONWebKey>,
     R"({"y":"1","x5u":"2","x5t#S256":"3","x5t":"4","x5c":["5"],"x":"6","use":"enc","qi":"7","q":"8","p":"9",)"
     R"("n":"10","kty":"RSA","kid":"11","k":"12","e":"13","dq":"14","dp":"15","d":"16","crv":"P-256",)"
     R"("alg":"RSA-OAEP-256"})",
     R"({"alg":"RSA-OAEP-256","crv":"P-256","d":"16","dp":"15","dq":"14","e":"13","k":"12","kid":"11",)"
     R"("kty":"RSA","n":"10","p":"9","q":"8","qi":"7","use":"enc","x":"6","x5c":["5"],"x5t":"4",)"
     R"("x5t#S256":"3","x5u":"2","y":"1"})"},
    {"ServerDetailsByAlias", RoundTrip<UserAccessMethod>,
     R"({"details":{"_type":"principal_account_ssh","server_host_name":"h"},"short_text":"t"})",
     R"({"details":{"server_host_name":"h"},"short_text":"t"})"},
    {"SecretDetails", RoundTrip<UserAccessMethod>,
     R"({"details":{"_type":"secret","secret_id":"s","privileges":{"list":true}}})",
     R"({"details":{"privileges":{"list":true},"secret_id":"s"}})"},
    {"DetailsTypeOtherCase", RoundTrip<UserAccessMethod>,
     R"({"details":{"_type":"Secret","secret_id":"s"},"identity":"me"})", "encode: json: error calling "
     "MarshalJSON for type UserAccessMethodDetails: no alternative to write"},
    {"DetailsByTypeName", RoundTrip<UserAccessMethodDetails>,
     R"({"_type":"UserAccessMethodServerDetails","brokered":true,"access_credential":"managed"})",
     R"({"access_credential":"managed","brokered":true})"},
    {"DetailsNull", RoundTrip<UserAccessMethod>, R"({"details":null,"brokered":false})", R"({"brokered":false})"},
    {"DetailsList", RoundTrip<UserAccessMethod>, R"({"details":[1,2]})",
     "decode: failed to unmarshal JSON into map for the discriminator lookup"},
    {"DetailsBadCredential", RoundTrip<UserAccessMethod>,
     R"({"details":{"_type":"brokered_rdp","access_credential":"magic"}})",
     "decode: failed to unmarshal UserAccessMethodDetails as UserAccessMethodServerDetails: magic is not a valid "
     "AccessCredentialType"},
    {"MethodCredentialIsText", RoundTrip<UserAccessMethod>, R"({"access_credential":"magic"})",
     R"({"access_credential":"magic"})"},
    {"ConditionalBadType", RoundTrip<UserAccessConditional>, R"({"type":"sms"})",
     "decode: sms is not a valid UserAccessConditionalType"},
    {"AcrValuesCase", RoundTrip<ConditionsMFA>, R"({"acr_values":"PHR"})",
     "decode: PHR is not a valid ConditionsMFAACRValues"},
    {"GatewayFalse", RoundTrip<ConditionsGateway>, R"({"session_recording":false})",
     R"({"session_recording":false})"},
};
// Secrets rows. Every enum is checked on decode with the message "<text> is not a valid <Name>"
// and no field path, while access_credential on the method itself is plain text and takes any
// value. Access-method details choose their alternative by "_type", accepting several values and
// the type's own name but matching case exactly. An unmatched "_type" leaves no alternative, and
// the later write fails. The chosen alternative is written without "_type".
INSTANTIATE_TEST_SUITE_P(Secrets, RoundTrips, testing::ValuesIn(kSecrets), CaseName);

// Servers and name resolution.
const Case kServers[] = {
    {"EmptyServer", RoundTrip<Server>, "{}",
     R"({"access_address":"","alt_names":null,"bastion":"","canonical_name":"","deleted_at":"0001-01-01T00:00:00Z",)"
     R"("hostname":"","id":"","kxtd_version":"","labels":null,"last_seen":"0001-01-01T00:00:00Z","managed":false,)"
     R"("os":"","os_type":"","project_name":"","registered_at":"0001-01-01T00:00:00Z","services":null,)"
     R"("ssh_host_keys":null,"state":"","team_name":""})"},
    {"CloudProviderNull", RoundTrip<ListServersResponse>, R"({"list":[{"cloud_provider":null,"alt_names":[],"labels":{}}]})",
     R"({"list":[{"access_address":"","alt_names":[],"bastion":"","canonical_name":"","cloud_provider":null,)"
     R"("deleted_at":"0001-01-01T00:00:00Z","hostname":"","id":"","kxtd_version":"","labels":{},)"
     R"("last_seen":"0001-01-01T00:00:00Z","managed":false,"os":"","os_type":"","project_name":"",)"
     R"("registered_at":"0001-01-01T00:00:00Z","services":null,"ssh_host_keys":null,"state":"","team_name":""}]})"},
    {"CloudProviderBad", RoundTrip<ResolveResourceNamesResponse>,
     R"({"results":[{"servers":[{"cloud_provider":"oracle"}]}]})", "decode: oracle is not a valid CloudProviderType"},
    {"AwsDetails", RoundTrip<ServerInstanceDetails>,
     R"({"_type":"aws","account_id":"1","availability_zone":"z","instance_id":"i","networks":[{"mac":"m"}]})",
     R"({"_type":"aws","account_id":"1","availability_zone":"z","instance_id":"i","networks":[{"mac":"m"}]})"},
    {"AzureDetailsStayEmpty", RoundTrip<ServerInstanceDetails>, R"({"_type":"azure","x":1})", ""},
    {"NoTypeStaysEmpty", RoundTrip<ServerInstanceDetails>, R"({"account_id":"1"})", ""},
    {"TypeNotText", RoundTrip<ServerInstanceDetails>, R"({"_type":1})", ""},
    {"GceBadProject", RoundTrip<ServerInstanceDetails>, R"({"_type":"gce","project_id":5})",
     "decode: failed to unmarshal ServerInstanceDetails as Gce: json: cannot decode number 5 into field "
     "Gce.project_id (string)"},
    {"ServerWithEmptyDetails", RoundTrip<Server>, R"({"instance_details":{"_type":"azure"}})",
     "encode: json: error calling MarshalJSON for type ServerInstanceDetails: no alternative to write"},
    {"DetailsList", RoundTrip<ServerInstanceDetails>, "[1,2]",
     "decode: failed to unmarshal JSON into map for the discriminator lookup"},
    {"DetailsNull", RoundTrip<ServerInstanceDetails>, "null", ""},
    {"AwsWithoutType", RoundTrip<Aws>, R"({"account_id":"1"})",
     R"({"account_id":"1","availability_zone":"","instance_id":""})"},
    {"NamedObjectBadType", RoundTrip<NamedObject>, R"({"type":"planet"})",
     "decode: planet is not a valid NamedObjectType"},
    {"ResolveBadResourceType", RoundTrip<ResolveResourceNamesRequest>, R"({"resource_type":"table"})",
     "decode: table is not a valid ResolveResourceType"},
    {"ListWithoutList", RoundTrip<ListServersResponse>, "{}", "{}"},
    {"ListEmpty", RoundTrip<ListServersResponse>, R"({"list":[]})", R"({"list":[]})"},
};
// Servers rows. A Server writes all its required fields even when empty, with unset lists as null
// and unset date-times as the zero instant. Instance details choose by "_type" and keep it on
// write, so they decode back. An unlisted, absent or non-text "_type", or a null value, leaves
// them empty; empty details write no bytes alone but fail inside a Server. A failure inside the
// chosen alternative is wrapped with both type names.
INSTANTIATE_TEST_SUITE_P(Servers, RoundTrips, testing::ValuesIn(kServers), CaseName);

// Projects, accounts, policies, team, users, clients.
const Case kPeriphery[] = {
    {"EmptyProject", RoundTrip<Project>, "{}", R"({"id":"","name":"","team":""})"},
    {"ProjectNulls", RoundTrip<Project>, R"({"create_server_users":null,"active_resource_count":0})",
     R"({"active_resource_count":0,"create_server_users":null,"id":"","name":"","team":""})"},
    {"ProjectUid32", RoundTrip<Project>, R"({"next_unix_uid":3000000000})",
     "decode: json: cannot decode number 3000000000 into field Project.next_unix_uid (int32)"},
    {"ProjectPeriod64", RoundTrip<Project>, R"({"user_on_demand_period":3000000000,"deleted_at":null})",
     R"({"deleted_at":null,"id":"","name":"","team":"","user_on_demand_period":3000000000})"},
    {"ListResourceGroupDropsAdmins", RoundTrip<ListResourceGroupsResponse>,
     R"({"list":[{"id":"g","delegated_resource_admin_groups":[{"type":"planet"}]}]})", R"({"list":[{"id":"g"}]})"},
    {"ResourceGroupBadAdminType", RoundTrip<ResourceGroup>,
     R"({"delegated_resource_admin_groups":[{"type":"planet"}]})", "decode: planet is not a valid NamedObjectType"},
    {"EmptyEnrollmentToken", RoundTrip<ServerEnrollmentToken>, "{}",
     R"({"created_by_user":"","description":"","id":"","issued_at":"0001-01-01T00:00:00Z","token":null})"},
    {"TokenNotText", RoundTrip<ServerEnrollmentToken>, R"({"token":{"a":"b","c":1}})",
     "decode: json: cannot decode number 1 into field ServerEnrollmentToken.token (string)"},
    {"ItemsObject", RoundTrip<GetServerAccountDetailsResponse>, R"({"items":{"login":"a","deleted_at":null}})",
     R"({"items":{"login":"a"}})"},
    {"ItemsList", RoundTrip<GetServerAccountDetailsResponse>, R"({"items":[]})",
     "decode: json: cannot decode array into field GetServerAccountDetailsResponse.items (ServerAccounts)"},
    {"PolicyEmptyOptions", RoundTrip<PasswordPolicy>, R"({"character_options":{},"enable_periodic_rotation":false})",
     R"({"character_options":{},"enable_periodic_rotation":false})"},
    {"EmptyPolicy", RoundTrip<SecurityPolicy>, "{}",
     R"({"active":false,"description":"","name":"","principals":{},"rules":null})"},
    {"EmptyRule", RoundTrip<SecurityPolicyRule>, "{}",
     R"({"name":"","privileges":null,"resource_selector":{},"resource_type":""})"},
    {"RuleBadResourceType", RoundTrip<SecurityPolicy>, R"({"rules":[{"resource_type":""}]})",
     "decode:  is not a valid SecurityPolicyRuleResourceType"},
    {"ConditionAccessRequest", RoundTrip<SecurityPolicyRuleCondition>, R"({"expires_after_seconds":3600})",
     R"({"expires_after_seconds":3600})"},
    {"ConditionGateway", RoundTrip<SecurityPolicyRuleCondition>, R"({"session_recording":false})",
     R"({"session_recording":false})"},
    {"ConditionMFA", RoundTrip<SecurityPolicyRuleCondition>, R"({"acr_values":"phr"})", R"({"acr_values":"phr"})"},
    {"ConditionTwo", RoundTrip<SecurityPolicy>,
     R"({"rules":[{"resource_type":"server_based_resource","conditions":[{"condition_value":)"
     R"({"traffic_forwarding":true,"re_auth_frequency_in_seconds":60}}]}]})",
     "decode: data matches more than one schema in oneOf(SecurityPolicyRuleCondition)"},
    {"ConditionEmpty", RoundTrip<SecurityPolicyRuleCondition>, "{}",
     "decode: data failed to match schemas in oneOf(SecurityPolicyRuleCondition)"},
    {"ConditionUnknown", RoundTrip<SecurityPolicyRuleCondition>, R"({"unknown":1})",
     "decode: data failed to match schemas in oneOf(SecurityPolicyRuleCondition)"},
    {"ConditionNullKey", RoundTrip<SecurityPolicyRuleCondition>, R"({"request_type_id":null})",
     "decode: data failed to match schemas in oneOf(SecurityPolicyRuleCondition)"},
    {"ConditionText", RoundTrip<SecurityPolicyRuleCondition>, R"("mfa")",
     "decode: data failed to match schemas in oneOf(SecurityPolicyRuleCondition)"},
    {"ConditionBadAcr", RoundTrip<SecurityPolicyRuleCondition>, R"({"acr_values":"other"})",
     "decode: data failed to match schemas in oneOf(SecurityPolicyRuleCondition)"},
    {"ContainerKindNotCompared", RoundTrip<SecurityPolicyRuleConditionContainer>,
     R"({"condition_type":"mfa","condition_value":{"traffic_forwarding":true}})",
     R"({"condition_type":"mfa","condition_value":{"traffic_forwarding":true}})"},
    {"SelectorServer", RoundTrip<SecurityPolicyRuleResourceSelector>, R"({"server":{}})", R"({"server":{}})"},
    {"SelectorAccount", RoundTrip<SecurityPolicyRuleResourceSelector>, R"({"username":"admin"})",
     R"({"username":"admin"})"},
    {"SelectorLabel", RoundTrip<SecurityPolicyRuleResourceSelector>, R"({"account_selector_type":"none"})",
     R"({"account_selector_type":"none"})"},
    {"SelectorTwo", RoundTrip<SecurityPolicyRuleResourceSelector>, R"({"server":{"id":"s1"},"username":"admin"})",
     "decode: data matches more than one schema in oneOf(SecurityPolicyRuleResourceSelector)"},
    {"SelectorBadEnum", RoundTrip<SecurityPolicyRuleResourceSelector>, R"({"account_selector_type":"all"})",
     "decode: data failed to match schemas in oneOf(SecurityPolicyRuleResourceSelector)"},
    {"SelectorNull", RoundTrip<SecurityPolicyRuleResourceSelectorContainer>,
     R"({"selector_type":"server_label","selector":null})", R"({"selector_type":"server_label"})"},
    {"FreeObjectKept", RoundTrip<SecurityPolicyRulePrivilegeContainer>,
     R"({"privilege_value":{"z":[1,2.5,"<",1e21,1E-7,12345678901234567890],"a":{"b":null}}})",
     R"({"privilege_value":{"a":{"b":null},"z":[1,2.5,"\u003c",1e+21,1e-7,12345678901234567000]}})"},
    {"SettingsNull", RoundTrip<TeamSettings>, R"({"team":"t","web_session_duration":null})",
     R"({"team":"t","web_session_duration":null})"},
    {"EmptyStats", RoundTrip<TeamStats>, "{}",
     R"({"num_clients":0,"num_gateways":0,"num_groups":0,"num_human_users":0,"num_projects":0,"num_servers":0,)"
     R"("num_service_users":0})"},
    {"AttributeInt", RoundTrip<TeamUserAttribute>, R"({"attribute_name":"unix_uid","attribute_value":1001})",
     R"({"attribute_name":"unix_uid","attribute_value":1001,"id":"","managed":false})"},
    {"AttributeText", RoundTrip<TeamUserAttributeAttributeValue>, R"("1001")", R"("1001")"},
    {"AttributeEmptyText", RoundTrip<TeamUserAttributeAttributeValue>, R"("")", R"("")"},
    {"AttributeFraction", RoundTrip<TeamUserAttributeAttributeValue>, "1001.5",
     "decode: data failed to match schemas in oneOf(TeamUserAttributeAttributeValue)"},
    {"AttributeExponent", RoundTrip<TeamUserAttributeAttributeValue>, "1e3",
     "decode: data failed to match schemas in oneOf(TeamUserAttributeAttributeValue)"},
    {"AttributeRange", RoundTrip<TeamUserAttributeAttributeValue>, "4294967296",
     "decode: data failed to match schemas in oneOf(TeamUserAttributeAttributeValue)"},
    {"AttributeBool", RoundTrip<TeamUserAttributeAttributeValue>, "true",
     "decode: data failed to match schemas in oneOf(TeamUserAttributeAttributeValue)"},
    {"AttributeNullInList", RoundTrip<ListUserAttributesResponse>, R"({"list":[{"attribute_value":null}]})",
     "decode: data matches more than one schema in oneOf(TeamUserAttributeAttributeValue)"},
    {"GroupValueInt", RoundTrip<TeamGroupAttributeAttributeValue>, "-5", "-5"},
    {"GroupValueText", RoundTrip<TeamGroupAttributeAttributeValue>, R"("-5")", R"("-5")"},
    {"GroupValueNull", RoundTrip<TeamGroupAttributeAttributeValue>, "null",
     "decode: data matches more than one schema in oneOf(TeamGroupAttributeAttributeValue)"},
    {"GroupValueObject", RoundTrip<TeamGroupAttributeAttributeValue>, "{}",
     "decode: data failed to match schemas in oneOf(TeamGroupAttributeAttributeValue)"},
    {"GroupAttributeName", RoundTrip<TeamGroupAttribute>, R"({"attribute_name":"unix_uid","attribute_value":1})",
     "decode: unix_uid is not a valid GroupAttributeName"},
    {"AttributeWithoutValue", RoundTrip<TeamUserAttribute>, R"({"attribute_name":"user_shell"})",
     "encode: json: error calling MarshalJSON for type TeamUserAttributeAttributeValue: no alternative to write"},
    {"ConflictMinimal", RoundTrip<TeamUserAttributeConflict>, R"({"attribute_value":"x"})",
     R"({"attribute_name":"","attribute_value":"x","id":""})"},
    {"UserDetailsEmail", RoundTrip<User>, R"({"details":{"email":"a@b"}})",
     R"({"deleted_at":null,"details":{"email":"a@b"},"id":"","name":"","status":"","team_name":"","user_type":""})"},
    {"GroupEndUser", RoundTrip<ListGroupsResponse>, R"({"list":[{"roles":["end_user"]}]})",
     "decode: end_user is not a valid GroupRole"},
    {"GroupRoleNull", RoundTrip<Group>, R"({"roles":[null]})", "decode:  is not a valid GroupRole"},
    {"RolesEndUser", RoundTrip<ListRolesResponse>, R"({"list":[{"name":"end_user"}]})",
     R"({"list":[{"name":"end_user"}]})"},
    {"GroupCreateDelegated", RoundTrip<GroupCreate>, R"({"roles":["delegated_resource_admin"]})",
     "decode: delegated_resource_admin is not a valid GroupCreateRole"},
    {"GroupCreateMinimal", RoundTrip<GroupCreate>, R"({"name":"g","roles":["lmx_admin"]})",
     R"({"deleted_at":"0001-01-01T00:00:00Z","id":"","name":"g","roles":["lmx_admin"]})"},
    {"SetupTokenAgent", RoundTrip<GatewaySetupToken>,
     R"({"id":"t","registration_type":"gateway-agent","details":{"Type":"gateway-agent","labels":{"a":"b"}}})",
     R"({"details":{"labels":{"a":"b"}},"id":"t","registration_type":"gateway-agent"})"},
    {"SetupTokenNoType", RoundTrip<GatewaySetupTokenDetails>, R"({"labels":{"a":"b"}})", ""},
    {"SetupTokenTypeLowerCase", RoundTrip<GatewaySetupTokenDetails>, R"({"type":"gateway-agent"})", ""},
    {"SetupTokenDetailsText", RoundTrip<GatewaySetupTokenDetails>, R"("gateway-agent")",
     "decode: failed to unmarshal JSON into map for the discriminator lookup"},
    {"SetupTokenBadLabel", RoundTrip<GatewaySetupTokenDetails>, R"({"Type":"gateway-agent","labels":{"a":1}})",
     "decode: failed to unmarshal GatewaySetupTokenDetails as GatewayAgent: json: cannot decode number 1 into "
     "field GatewayAgent.labels (string)"},
    {"SetupTokenEmptyAgent", RoundTrip<GatewaySetupToken>, R"({"details":{"Type":"gateway-agent"}})",
     R"({"details":{},"id":"","registration_type":""})"},
    {"SetupTokenBadRegistration", RoundTrip<GatewaySetupToken>, R"({"registration_type":"gateway"})",
     "decode: gateway is not a valid GatewaySetupTokenRegistrationType"},
    {"ClientState", RoundTrip<Client>, R"({"state":"ACTIVE","user_name":null,"deleted_at":"2024-01-02T03:04:05.5Z"})",
     R"({"deleted_at":"2024-01-02T03:04:05.5Z","description":"","encrypted":false,"hostname":"","id":"",)"
     R"("os":"","state":"ACTIVE","user_name":null})"},
    {"StatusReport", RoundTrip<GatewayStatusReport>, R"({"used_storage_bytes":5000000000,"status":null})",
     R"({"active_connections":0,"status":null,"total_storage_bytes":0,"used_storage_bytes":5000000000})"},
};
// Periphery rows. A oneOf without a discriminator tries every alternative: one match wins, none
// gives "failed to match" and several give "matches more than one schema", which is what a null
// attribute value produces. A container's kind field is not compared with its value. Integer
// widths follow each field: next_unix_uid is int32 and user_on_demand_period is int64. Setup-token
// details choose by "Type", and only with that exact case.
INSTANTIATE_TEST_SUITE_P(Periphery, RoundTrips, testing::ValuesIn(kPeriphery), CaseName);

TEST(Decoding, WrongTypesFailAfterTheRestEnumsAndOneOfsAtOnce) {
  // A value of the wrong type is noted and decoding goes on; the first note fails the run.
  Secret s;
  // Name has the wrong type, which is recorded, yet id before it and description after it are
  // still read. Path, given an object, is also a wrong type, but the first note is the one
  // reported.
  auto r = s.UnmarshalJSON(R"({"id":"kept","name":5,"description":"later","path":{}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: cannot decode number 5 into field Secret.name (string)");
  EXPECT_EQ(s.Id, "kept");
  EXPECT_EQ(s.GetDescription(), "later");

  // An enum's own failure ends decoding there, and wins over an earlier note.
  SecretOrFolderListResponse l;
  // The enum fails at "type", so "description" after it is never read, and the enum's message
  // replaces the note recorded for "name".
  r = l.UnmarshalJSON(R"({"id":"kept","name":5,"type":"bad","description":"never"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "bad is not a valid SecretType");
  EXPECT_EQ(l.Id, "kept");
  EXPECT_FALSE(l.HasDescription());

  // A nullable holder decodes in a run of its own, so its type error ends decoding.
  Project p;
  // The holder is marked present even though its value failed, and "name" after it is never read.
  r = p.UnmarshalJSON(R"({"next_unix_uid":"1","name":"never"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: cannot decode string into field Project.next_unix_uid (int32)");
  EXPECT_TRUE(p.HasNextUnixUid());
  // Name is still the empty text it started as.
  EXPECT_EQ(p.Name, "");
}

// Malformed text fails in parsing before any field is set, so the id set beforehand survives.
TEST(Decoding, MalformedTextLeavesTheModelAlone) {
  Secret s;
  s.SetId("before");
  ASSERT_FALSE(s.UnmarshalJSON(R"({"id":"after","name":"n",})"));
  EXPECT_EQ(s.Id, "before");
  EXPECT_EQ(s.Name, "");
  // A later key that fails to decode keeps what came before it.
  ASSERT_FALSE(s.UnmarshalJSON(R"({"id":"after","path":[{"id":1}],"name":"n"})"));
  // This text is well formed; the element's wrong-typed id only records a note, so id before path
  // and name after it are both read.
  EXPECT_EQ(s.Id, "after");
  EXPECT_EQ(s.Name, "n");
}

// A failure deep in nested lists keeps everything read so far: both policies, both rules, and the
// name of r2, which came before its bad resource_type.
TEST(Decoding, AFailureInsideNestedListsKeepsWhatWasRead) {
  ListSecurityPoliciesResponse l;
  auto r = l.UnmarshalJSON(
      R"({"list":[{"name":"a"},{"name":"b","rules":[{"name":"r1"},{"name":"r2","resource_type":"bogus"}]}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "bogus is not a valid SecurityPolicyRuleResourceType");
  ASSERT_TRUE(l.List);
  ASSERT_EQ(l.List->size(), 2u);
  EXPECT_EQ((*l.List)[0].Name, "a");
  EXPECT_EQ((*l.List)[1].Name, "b");
  const auto& rules = (*l.List)[1].Rules;
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[1].Name, "r2");
}

TEST(Decoding, NestingIsBounded) {
  // Builds an object two levels deep whose inner key holds `depth` nested arrays.
  auto nested = [](int depth) {
    return R"({"privilege_value":{"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  // Two levels are the record's own.
  const int most = kMaxJSONDepth - 2;
  SecurityPolicyRulePrivilegeContainer c;
  // With `most` arrays, the two object levels plus the arrays reach the limit exactly, and this
  // still decodes.
  ASSERT_TRUE(c.UnmarshalJSON(nested(most)));
  auto out = c.MarshalJSON();
  ASSERT_TRUE(out);
  // The written form is the fixed 26 bytes of the two objects' keys and punctuation, plus one byte
  // per bracket.
  EXPECT_EQ(out->size(), most * 2 + 26u);
  // One level too many and a very deep input fail the same way, with the kErrJSONTooDeep identity
  // and a message naming the 256-level limit.
  for (int depth : {most + 1, 100000}) {
    auto r = c.UnmarshalJSON(nested(depth));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrJSONTooDeep));
    EXPECT_EQ(r.error().Message(), "invalid JSON: nested deeper than 256 levels");
  }
  // Brackets inside texts do not count.
  EXPECT_TRUE(c.UnmarshalJSON(R"({"privilege_value":{"a":")" + std::string(20000, '[') + R"(\""}})"));
}

// A high surrogate escape with no low half, or a low half alone, decodes to U+FFFD, and a full
// pair decodes to its one character. The "x" key holds an escaped backslash rather than a
// surrogate and is skipped as unknown.
TEST(Decoding, LoneSurrogateEscapesReadAsReplacement) {
  Secret s;
  ASSERT_TRUE(s.UnmarshalJSON(R"({"id":"a\ud800b","name":"\ud83d\ude00\udc00","x":"\\ud800"})"));
  EXPECT_EQ(s.Id, "a\xef\xbf\xbd" "b");
  // The pair becomes one four-byte character, and the lone low half after it becomes one
  // replacement.
  EXPECT_EQ(s.Name, "\xf0\x9f\x98\x80\xef\xbf\xbd");
}

// After a failed decode no alternative stays set, not even one set by an earlier successful decode
// of the same object.
TEST(Decoding, OneOfFailureClearsTheAlternative) {
  ServerInstanceDetails d;
  ASSERT_FALSE(d.UnmarshalJSON(R"({"_type":"gce","project_id":5})"));
  // The gce alternative that failed inside is cleared rather than left half filled.
  EXPECT_FALSE(d.Gce);
  SecurityPolicyRuleCondition c;
  ASSERT_TRUE(c.UnmarshalJSON(R"({"session_recording":true})"));
  // Two conditions match at once, so the decode fails and clears the gateway alternative that the
  // previous call set.
  ASSERT_FALSE(c.UnmarshalJSON(R"({"session_recording":true,"acr_values":"phr"})"));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(c.GetActualInstance()));
  TeamUserAttributeAttributeValue v;
  // Null is ambiguous between the integer and text alternatives, so neither is set; a following
  // valid decode then works normally.
  ASSERT_FALSE(v.UnmarshalJSON("null"));
  EXPECT_FALSE(v.Int32);
  EXPECT_FALSE(v.String);
  ASSERT_TRUE(v.UnmarshalJSON("5"));
  EXPECT_EQ(*v.Int32, 5);
}

TEST(Decoding, DiscriminatorOutputDoesNotDecodeBack) {
  // Neither access-method alternative writes "_type", so its output reads as empty details.
  UserAccessMethod m;
  ASSERT_TRUE(m.UnmarshalJSON(R"({"details":{"_type":"ad_password","server_id":"s"}})"));
  // A listed "_type" value sets the server alternative of the details.
  ASSERT_TRUE(m.GetDetails().UserAccessMethodServerDetails);
  UserAccessMethod again;
  ASSERT_TRUE(again.UnmarshalJSON(*m.MarshalJSON()));
  EXPECT_TRUE(again.HasDetails());
  // The written output has no "_type", so decoding it leaves the details present but holding no
  // alternative.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(again.GetDetails().GetActualInstance()));

  // Server instance details keep their "_type" and do decode back.
  Server s;
  ASSERT_TRUE(s.UnmarshalJSON(
      R"({"instance_details":{"_type":"aws","account_id":"1","availability_zone":"z","instance_id":"i"}})"));
  Server s2;
  ASSERT_TRUE(s2.UnmarshalJSON(*s.MarshalJSON()));
  // The Aws output includes "_type", so the decoded server equals the original, type field
  // included.
  EXPECT_EQ(s2, s);
  EXPECT_EQ(s2.GetInstanceDetails().Aws->GetType(), "aws");
}

TEST(Encoding, EnumsAreNotChecked) {
  SecretOrFolderListResponse r;
  r.SetType("anything");
  // Unset project and resource_group are written as empty objects next to the unchecked enum text.
  EXPECT_EQ(*r.MarshalJSON(),
            R"({"id":"","name":"","project":{},"resource_group":{},"type":"anything"})");
}

TEST(Encoding, InvalidUTF8IsWrittenAsReplacementEscape) {
  // Decoding already replaces invalid bytes by U+FFFD; a value set in code keeps them until written.
  Secret s;
  s.SetName("x\xff\xc3");
  s.SetId("\xef\xbf\xbd");
  EXPECT_EQ(*s.MarshalJSON(), "{\"id\":\"\xef\xbf\xbd\",\"name\":\"x\\ufffd\\ufffd\"}");
}

TEST(Encoding, DateTimeOutOfRangeFails) {
  ServerEnrollmentToken t;
  // FromCivil puts no bound on the year, so year 10000 builds; Format refuses it, and its message
  // passes unchanged through MarshalJSON.
  t.SetIssuedAt(*Time::FromCivil(10000, 1, 1, 0, 0, 0));
  auto out = t.MarshalJSON();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "Time.MarshalJSON: year outside of range [0,9999]");
}

}  // namespace
}  // namespace kx::client::lmx
