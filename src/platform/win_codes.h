// Windows error and status codes that cross the platform seam. Both back-ends report failures
// with these numbers because they reach the reports unchanged; the values are part of the
// wire format and must never change.
#pragma once

#include <cstdint>

namespace velmo::platform {

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorNoMoreItems = 259;
inline constexpr uint32_t kErrorMrMidNotFound = 317;  // FormatMessage: no text for this id

// WinINet.
inline constexpr uint32_t kInternetTimeout = 12002;
inline constexpr uint32_t kInternetInternalError = 12004;
inline constexpr uint32_t kInternetInvalidUrl = 12005;
inline constexpr uint32_t kInternetUnrecognizedScheme = 12006;
inline constexpr uint32_t kInternetNameNotResolved = 12007;
inline constexpr uint32_t kInternetOperationCancelled = 12017;
inline constexpr uint32_t kInternetConnectionAborted = 12030;
inline constexpr uint32_t kInternetConnectionReset = 12031;
inline constexpr uint32_t kInternetCannotConnect = 12029;
inline constexpr uint32_t kInternetSecurityChannelError = 12157;
inline constexpr uint32_t kInternetInvalidCa = 12045;
inline constexpr uint32_t kInternetCertCnInvalid = 12038;
inline constexpr uint32_t kInternetCertDateInvalid = 12037;
inline constexpr uint32_t kHttpInvalidServerResponse = 12152;

// Registry value types.
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;

// Trust verification results (HRESULTs as unsigned numbers).
inline constexpr uint32_t kTrustENoSignature = 0x800B0100;
inline constexpr uint32_t kTrustESubjectFormUnknown = 0x800B0003;
inline constexpr uint32_t kTrustEProviderUnknown = 0x800B0001;
inline constexpr uint32_t kTrustEExplicitDistrust = 0x800B0111;
inline constexpr uint32_t kTrustESubjectNotTrusted = 0x800B0004;
inline constexpr uint32_t kCryptESecuritySettings = 0x80092026;
inline constexpr uint32_t kTrustEBadDigest = 0x80096010;
inline constexpr uint32_t kTrustECertSignature = 0x80096004;
inline constexpr uint32_t kTrustEBasicConstraints = 0x80096019;
inline constexpr uint32_t kCertEUntrustedRoot = 0x800B0109;
inline constexpr uint32_t kCertEExpired = 0x800B0101;
inline constexpr uint32_t kCertEValidityPeriodNesting = 0x800B0102;
inline constexpr uint32_t kCertERevoked = 0x800B010C;
inline constexpr uint32_t kCertERevocationFailure = 0x800B010E;
inline constexpr uint32_t kCertEWrongUsage = 0x800B0110;
inline constexpr uint32_t kCertEChaining = 0x800B010A;
inline constexpr uint32_t kCertECritical = 0x800B0105;

}  // namespace velmo::platform
