// The simple display name of a certificate's subject, by Windows' rule for
// CERT_NAME_SIMPLE_DISPLAY_TYPE.
#pragma once

#include <openssl/x509.h>

#include <string>

namespace velmo::posix::authenticode {

// The first commonName, else organizationalUnitName, organizationName, emailAddress; else the
// subject alternative name's first rfc822Name; else the first subject attribute; else empty.
// Values are decoded from their string types and never trimmed.
std::u16string SimpleDisplayName(X509* cert);

}  // namespace velmo::posix::authenticode
