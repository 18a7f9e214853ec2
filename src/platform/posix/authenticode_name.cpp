#include "platform/posix/authenticode_name.h"

#include <openssl/x509v3.h>

#include <optional>

#include "util/text.h"

namespace velmo::posix::authenticode {

namespace {

std::optional<std::u16string> Decode(const ASN1_STRING* value) {
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return std::nullopt;
  std::u16string text = Utf8ToUtf16(
      std::string_view(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length)));
  OPENSSL_free(utf8);
  return text;
}

std::optional<std::u16string> FirstOf(X509_NAME* name, int nid) {
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) == nid) {
      return Decode(X509_NAME_ENTRY_get_data(entry));
    }
  }
  return std::nullopt;
}

std::optional<std::u16string> AlternativeEmail(X509* cert) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return std::nullopt;
  std::optional<std::u16string> email;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !email; ++i) {
    GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_EMAIL) email = Decode(name->d.rfc822Name);
  }
  GENERAL_NAMES_free(names);
  return email;
}

}  // namespace

std::u16string SimpleDisplayName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  if (subject == nullptr) return {};
  for (int nid :
       {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    if (std::optional<std::u16string> text = FirstOf(subject, nid)) return *text;
  }
  if (std::optional<std::u16string> email = AlternativeEmail(cert)) return *email;
  if (X509_NAME_entry_count(subject) > 0) {
    if (auto text = Decode(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0)))) {
      return *text;
    }
  }
  return {};
}

}  // namespace velmo::posix::authenticode
