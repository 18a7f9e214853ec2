// What the end-to-end tests need done inside Wine:
//   velmo_e2e_helper trust-root PEM   trusts the sandbox's TLS root for this Wine user
//   velmo_e2e_helper distrust-root PEM   removes that root again
//   velmo_e2e_helper query KEY        prints the values of KEY as JSON, in UTF-8, in the form of
//                                     `velmo-reg query KEY --json`; exit 1 when KEY is absent
// (Wine's reg.exe writes its output in the console code page, which loses non-ASCII text.)
#include <json/json.h>
#include <windows.h>
// After <windows.h>, which it needs.
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "wine_paths.h"

namespace {

using velmo::wine_e2e::Utf8;

// The DER form of the first certificate of a PEM file; empty when there is none.
std::vector<BYTE> ReadCertificate(const wchar_t* pemFile) {
  std::ifstream in(pemFile, std::ios::binary);
  const std::string pem(std::istreambuf_iterator<char>(in), {});
  DWORD size = 0;
  if (pem.empty() ||
      !::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr)) {
    return {};
  }
  std::vector<BYTE> der(size);
  ::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                         der.data(), &size, nullptr, nullptr);
  der.resize(size);
  return der;
}

int TrustRoot(const wchar_t* pemFile) {
  const std::vector<BYTE> der = ReadCertificate(pemFile);
  if (der.empty()) {
    std::fprintf(stderr, "no certificate in the file\n");
    return 1;
  }
  if (!::CertAddEncodedCertificateToSystemStoreW(L"Root", der.data(),
                                                 static_cast<DWORD>(der.size()))) {
    std::fprintf(stderr, "adding the root failed: %lu\n", ::GetLastError());
    return 1;
  }
  return 0;
}

int DistrustRoot(const wchar_t* pemFile) {
  const std::vector<BYTE> der = ReadCertificate(pemFile);
  PCCERT_CONTEXT certificate = der.empty()
                                   ? nullptr
                                   : ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                                    static_cast<DWORD>(der.size()));
  if (certificate == nullptr) {
    std::fprintf(stderr, "no certificate in the file\n");
    return 1;
  }
  int result = 1;
  // The user's own root store in the registry, where trust-root put it (the system store seen
  // through CertOpenSystemStore is a collection that does not pass deletions on).
  if (HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                         CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
      store != nullptr) {
    PCCERT_CONTEXT stored = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                         CERT_FIND_EXISTING, certificate, nullptr);
    // Deleting frees the found context.
    if (stored != nullptr && ::CertDeleteCertificateFromStore(stored)) result = 0;
    ::CertCloseStore(store, 0);
  }
  ::CertFreeCertificateContext(certificate);
  return result;
}

HKEY Root(const std::wstring& name) {
  if (name == L"HKLM" || name == L"HKEY_LOCAL_MACHINE") return HKEY_LOCAL_MACHINE;
  if (name == L"HKU" || name == L"HKEY_USERS") return HKEY_USERS;
  if (name == L"HKCU" || name == L"HKEY_CURRENT_USER") return HKEY_CURRENT_USER;
  return nullptr;
}

const char* TypeName(DWORD type) {
  switch (type) {
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case REG_QWORD:
      return "REG_QWORD";
    default:
      return "REG_UNKNOWN";
  }
}

std::string LowerHex(const BYTE* data, DWORD size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (DWORD i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

int Query(const std::wstring& path) {
  const size_t separator = path.find(L'\\');
  const HKEY root = Root(path.substr(0, separator));
  HKEY key = nullptr;
  if (root == nullptr ||
      ::RegOpenKeyExW(root, separator == std::wstring::npos ? L"" : path.c_str() + separator + 1, 0,
                      KEY_READ, &key) != ERROR_SUCCESS) {
    return 1;
  }
  Json::Value answer;
  answer["values"] = Json::Value(Json::arrayValue);
  for (DWORD index = 0;; ++index) {
    wchar_t name[16384];
    DWORD nameChars = 16384;
    DWORD type = 0;
    BYTE data[65536];
    DWORD size = sizeof data;
    if (::RegEnumValueW(key, index, name, &nameChars, nullptr, &type, data, &size) !=
        ERROR_SUCCESS) {
      break;
    }
    Json::Value value;
    value["name"] = Utf8(std::wstring(name, nameChars));
    value["type"] = TypeName(type);
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      std::wstring text(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t));
      text = text.substr(0, text.find(L'\0'));
      value["data"] = Utf8(text);
    } else if (type == REG_DWORD && size == 4) {
      DWORD number = 0;
      std::memcpy(&number, data, 4);
      value["data"] = Json::UInt(number);
    } else {
      value["data"] = LowerHex(data, size);
    }
    answer["values"].append(value);
  }
  ::RegCloseKey(key);
  Json::StreamWriterBuilder writer;
  writer["emitUTF8"] = true;
  const std::string text = Json::writeString(writer, answer) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"trust-root") == 0) return TrustRoot(argv[2]);
  if (argc == 3 && std::wcscmp(argv[1], L"distrust-root") == 0) return DistrustRoot(argv[2]);
  if (argc == 3 && std::wcscmp(argv[1], L"query") == 0) return Query(argv[2]);
  std::fprintf(stderr, "usage: velmo_e2e_helper trust-root PEM | distrust-root PEM | query KEY\n");
  return 2;
}
