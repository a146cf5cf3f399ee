// The fuzz corpora's certificate authority (P-256, valid 2026-12-15 to 2126)
// and its key: the broker's corpus holds chains issued under it that name
// server "srv-1"; the pins target uses it as a gateway's certificate.
#pragma once

namespace testsupport {

inline constexpr const char* kFuzzCACert = R"(-----BEGIN CERTIFICATE-----
MIIBkzCCATmgAwIBAgIUQJZ97LUiZ/JWW2vv63JX96/oWb8wCgYIKoZIzj0EAwIw
FjEUMBIGA1UEAwwLRnV6eiBSRFAgQ0EwIBcNMjYxMjE1MTUwNDIyWhgPMjEyNjEx
MjExNTA0MjJaMBYxFDASBgNVBAMMC0Z1enogUkRQIENBMFkwEwYHKoZIzj0CAQYI
KoZIzj0DAQcDQgAE6WgJ88b7x0k+BYvs35AuxkBjm1h9TPLGMy3hABB2tJMLhx1K
Fk6a4RGeT/+wz9sJ3efAjTVojigc37qx+z3bb6NjMGEwHQYDVR0OBBYEFD0sFA4L
77EadvYGiigvs5qDuYbgMB8GA1UdIwQYMBaAFD0sFA4L77EadvYGiigvs5qDuYbg
MA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQDAgEGMAoGCCqGSM49BAMCA0gA
MEUCIQDzdtkV781+g5x1cPp2YHZXIjmLZBY/oQoiyTuvqZrZGwIgGIHAhbZRwpi9
UOJ9G+NE/mAcwE17YR/UqQE16RG6uhU=
-----END CERTIFICATE-----
)";
inline constexpr const char* kFuzzCAKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgY/hImY/ME13c5qyK
n7kGawxDDluUkH+XFRHZjgDBQOKhRANCAATpaAnzxvvHST4Fi+zfkC7GQGObWH1M
8sYzLeEAEHa0kwuHHUoWTprhEZ5P/7DP2wnd58CNNWiOKBzfurH7Pdtv
-----END PRIVATE KEY-----
)";

}  // namespace testsupport
