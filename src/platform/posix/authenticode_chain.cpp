#include "platform/posix/authenticode_chain.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/win_codes.h"
#include "util/text.h"

namespace velmo::posix::authenticode {

namespace {

constexpr size_t kMaxCrlSize = 16u << 20;

// Windows' order among chain problems: the first of this list that occurs wins.
constexpr uint32_t kChainPriority[] = {
    platform::kTrustECertSignature, platform::kCertEUntrustedRoot,
    platform::kCertEExpired,        platform::kCertEValidityPeriodNesting,
    platform::kCertERevoked,        platform::kCertERevocationFailure,
    platform::kCertEWrongUsage,     platform::kCertEChaining,
    platform::kCertECritical,       platform::kTrustEBasicConstraints,
};

uint32_t WorstOf(const std::vector<uint32_t>& problems) {
  for (uint32_t code : kChainPriority) {
    if (std::find(problems.begin(), problems.end(), code) != problems.end()) return code;
  }
  return problems.empty() ? 0 : platform::kCertEChaining;
}

uint32_t MapVerifyError(int error) {
  switch (error) {
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return platform::kTrustECertSignature;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return platform::kCertEUntrustedRoot;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return platform::kCertEExpired;
    case X509_V_ERR_INVALID_PURPOSE:
      return platform::kCertEWrongUsage;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
      return platform::kCertECritical;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return platform::kTrustEBasicConstraints;
    default:
      // A chain that stops short of a root, and anything else that breaks the chain.
      return platform::kCertEChaining;
  }
}

int RecordError(int ok, X509_STORE_CTX* context) {
  if (!ok) {
    auto* errors = static_cast<std::vector<int>*>(X509_STORE_CTX_get_ex_data(context, 0));
    errors->push_back(X509_STORE_CTX_get_error(context));
  }
  return 1;  // go on, so that every problem of the chain is seen and ranked
}

bool HasUsage(X509* cert, Usage usage) {
  if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) return true;  // good for any use
  const uint32_t usages = X509_get_extended_key_usage(cert);
  if (usages & XKU_ANYEKU) return true;
  return (usages & (usage == Usage::kCodeSigning ? XKU_CODE_SIGN : XKU_TIMESTAMP)) != 0;
}

std::vector<std::string> DistributionPointUrls(X509* cert) {
  std::vector<std::string> urls;
  auto* points = static_cast<STACK_OF(DIST_POINT)*>(
      X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
  if (points == nullptr) return urls;
  for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
    DIST_POINT* point = sk_DIST_POINT_value(points, i);
    if (point->distpoint == nullptr || point->distpoint->type != 0) continue;
    GENERAL_NAMES* names = point->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
      if (name->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
      std::string url(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                      static_cast<size_t>(ASN1_STRING_length(uri)));
      // Only plain http: a CRL is signed, and the fetch must not depend on another chain.
      if (url.rfind("http://", 0) == 0) urls.push_back(std::move(url));
    }
  }
  sk_DIST_POINT_pop_free(points, DIST_POINT_free);
  return urls;
}

bool IsSelfSigned(X509* cert) { return (X509_get_extension_flags(cert) & EXFLAG_SS) != 0; }

}  // namespace

std::optional<std::string> FetchUrl(platform::Network& network, const std::string& url,
                                    size_t limit) {
  uint32_t error = 0;
  std::unique_ptr<platform::InternetSession> session = network.OpenSession(u"velmo_update", &error);
  if (!session) return std::nullopt;
  std::unique_ptr<platform::UrlStream> stream = session->OpenUrl(Utf8ToUtf16(url), &error);
  if (!stream) return std::nullopt;
  std::string body;
  uint8_t buffer[16 * 1024];
  for (;;) {
    uint32_t read = 0;
    if (!stream->Read(buffer, sizeof buffer, &read)) return std::nullopt;
    if (read == 0) return body;
    if (read > sizeof buffer || body.size() + read > limit) return std::nullopt;
    body.append(reinterpret_cast<const char*>(buffer), read);
  }
}

bool ReadCrlFile(const std::string& path, std::vector<X509_CRL*>* crls) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "rb"), BIO_free);
  if (!bio) return false;
  if (X509_CRL* crl = d2i_X509_CRL_bio(bio.get(), nullptr)) {
    crls->push_back(crl);
    return true;
  }
  bio.reset(BIO_new_file(path.c_str(), "r"));
  if (!bio) return false;
  bool found = false;
  while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr)) {
    crls->push_back(crl);
    found = true;
  }
  ERR_clear_error();  // the end of the PEM text is reported as an error
  return found;
}

ChainVerifier::ChainVerifier(const std::string& trustStore, platform::Network& network,
                             const std::vector<std::string>& crlFiles)
    : store_(X509_STORE_new()), network_(network) {
  // A file without CRLs adds none; the caller that names the files checks them first.
  for (const std::string& file : crlFiles) ReadCrlFile(file, &given_);
  if (store_ != nullptr && X509_STORE_load_file(store_, trustStore.c_str()) != 1) {
    // An unreadable store trusts nothing; the chains then end at an untrusted root.
    X509_STORE_free(store_);
    store_ = X509_STORE_new();
  }
}

ChainVerifier::~ChainVerifier() {
  for (auto& [url, crl] : crls_) X509_CRL_free(crl);
  for (X509_CRL* crl : given_) X509_CRL_free(crl);
  X509_STORE_free(store_);
}

uint32_t ChainVerifier::Check(X509* leaf, STACK_OF(X509) * untrusted, time_t at, time_t now,
                              Usage usage) {
  if (store_ == nullptr) return platform::kCertEUntrustedRoot;
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                          X509_STORE_CTX_free);
  if (!context || X509_STORE_CTX_init(context.get(), store_, leaf, untrusted) != 1) {
    return platform::kCertEChaining;
  }
  std::vector<int> errors;
  X509_STORE_CTX_set_ex_data(context.get(), 0, &errors);
  X509_STORE_CTX_set_verify_cb(context.get(), RecordError);
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(context.get()), at);
  if (X509_verify_cert(context.get()) != 1 && errors.empty()) return platform::kCertEChaining;

  std::vector<uint32_t> problems;
  for (int error : errors) problems.push_back(MapVerifyError(error));
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
  const int length = chain == nullptr ? 0 : sk_X509_num(chain);
  if (length == 0) return platform::kCertEChaining;
  X509* top = sk_X509_value(chain, length - 1);
  const bool trusted =
      IsSelfSigned(top) && std::none_of(problems.begin(), problems.end(), [](uint32_t code) {
        return code == platform::kCertEUntrustedRoot || code == platform::kTrustECertSignature ||
               code == platform::kCertEChaining;
      });

  // The trust anchor's own usage is not looked at; every certificate below it is.
  const int below = length > 1 ? length - 1 : 1;
  for (int i = 0; i < below; ++i) {
    if (!HasUsage(sk_X509_value(chain, i), usage)) problems.push_back(platform::kCertEWrongUsage);
  }
  // Revocation is asked only for a chain that reaches a trusted root: nothing is fetched for
  // certificates nobody vouches for.
  if (trusted) {
    for (int i = 0; i + 1 < length; ++i) {
      const uint32_t status =
          CheckRevocation(sk_X509_value(chain, i), sk_X509_value(chain, i + 1), now);
      if (status != 0) problems.push_back(status);
    }
  }
  return WorstOf(problems);
}

std::optional<uint32_t> ChainVerifier::StatusFrom(X509_CRL* crl, X509* cert, X509* issuer,
                                                  time_t now) {
  if (crl == nullptr) return std::nullopt;
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  if (key == nullptr || X509_CRL_verify(crl, key) != 1) return std::nullopt;
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer)) != 0) {
    return std::nullopt;
  }
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  const ASN1_TIME* last = X509_CRL_get0_lastUpdate(crl);
  time_t moment = now;
  // A CRL that is not current says nothing about the certificate's status now.
  if (last == nullptr || X509_cmp_time(last, &moment) > 0) return std::nullopt;
  if (next == nullptr || X509_cmp_time(next, &moment) <= 0) return std::nullopt;
  X509_REVOKED* entry = nullptr;
  return X509_CRL_get0_by_cert(crl, &entry, cert) == 1 ? platform::kCertERevoked : 0;
}

uint32_t ChainVerifier::CheckRevocation(X509* cert, X509* issuer, time_t now) {
  const std::vector<std::string> urls = DistributionPointUrls(cert);
  // CRLs given by file stand in for the fetch of a certificate that names where its CRL is; a
  // certificate that names none stays of unknown status, as it would be with a network.
  if (!urls.empty()) {
    for (X509_CRL* crl : given_) {
      if (auto status = StatusFrom(crl, cert, issuer, now)) return *status;
    }
  }
  for (const std::string& url : urls) {
    if (auto status = StatusFrom(CrlFor(url), cert, issuer, now)) return *status;
  }
  return platform::kCertERevocationFailure;
}

X509_CRL* ChainVerifier::CrlFor(const std::string& url) {
  std::lock_guard lock(mutex_);
  if (auto it = crls_.find(url); it != crls_.end()) return it->second;
  X509_CRL* crl = nullptr;
  if (std::optional<std::string> body = FetchUrl(network_, url, kMaxCrlSize)) {
    const auto* data = reinterpret_cast<const unsigned char*>(body->data());
    crl = d2i_X509_CRL(nullptr, &data, static_cast<long>(body->size()));
    if (crl == nullptr) {
      BIO* bio = BIO_new_mem_buf(body->data(), static_cast<int>(body->size()));
      if (bio != nullptr) crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
    }
  }
  crls_[url] = crl;
  return crl;
}

}  // namespace velmo::posix::authenticode
