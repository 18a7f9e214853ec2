#include "platform/posix/authenticode_verify.h"

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/posix/authenticode_name.h"
#include "platform/posix/authenticode_pe.h"
#include "platform/win_codes.h"

namespace velmo::posix::authenticode {

namespace {

constexpr char kSpcIndirectData[] = "1.3.6.1.4.1.311.2.1.4";
constexpr char kSpcPeImageData[] = "1.3.6.1.4.1.311.2.1.15";
constexpr char kSpcNestedSignature[] = "1.3.6.1.4.1.311.2.4.1";
constexpr char kRfc3161Timestamp[] = "1.3.6.1.4.1.311.3.3.1";

struct Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
  void operator()(PKCS7_SIGNER_INFO* p) const { PKCS7_SIGNER_INFO_free(p); }
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
  void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); }
  void operator()(X509_SIG* p) const { X509_SIG_free(p); }
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
  void operator()(STACK_OF(ASN1_TYPE) * p) const { sk_ASN1_TYPE_pop_free(p, ASN1_TYPE_free); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

bool IsOid(const ASN1_OBJECT* object, const char* dotted) {
  char text[80];
  const int length = OBJ_obj2txt(text, sizeof text, object, 1);
  return length > 0 && static_cast<size_t>(length) < sizeof text && std::strcmp(text, dotted) == 0;
}

// The digests a signature may name. Anything weaker or unknown is refused.
const EVP_MD* DigestByObject(const ASN1_OBJECT* object) {
  switch (OBJ_obj2nid(object)) {
    case NID_sha1:
      return EVP_sha1();
    case NID_sha256:
      return EVP_sha256();
    case NID_sha384:
      return EVP_sha384();
    case NID_sha512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

std::vector<uint8_t> Digest(const EVP_MD* md, const unsigned char* data, size_t length) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(data, length, out.data(), &size, md, nullptr) != 1) return {};
  out.resize(size);
  return out;
}

bool Equal(const std::vector<uint8_t>& digest, const ASN1_OCTET_STRING* stored) {
  return stored != nullptr && static_cast<size_t>(ASN1_STRING_length(stored)) == digest.size() &&
         !digest.empty() &&
         std::memcmp(ASN1_STRING_get0_data(stored), digest.data(), digest.size()) == 0;
}

// Decodes exactly the whole of [data, data+length) with `decode`; null when bytes are left.
template <typename T, typename Decoder>
Owned<T> DecodeWhole(const unsigned char* data, size_t length, Decoder decode) {
  const unsigned char* cursor = data;
  Owned<T> value(decode(nullptr, &cursor, static_cast<long>(length)));
  if (value && cursor != data + length) value.reset();
  return value;
}

// The bytes of an attribute value that is a SEQUENCE (as Authenticode stores whole structures).
bool SequenceBytes(const ASN1_TYPE* value, const unsigned char** data, size_t* length) {
  if (value == nullptr || value->type != V_ASN1_SEQUENCE) return false;
  *data = ASN1_STRING_get0_data(value->value.sequence);
  *length = static_cast<size_t>(ASN1_STRING_length(value->value.sequence));
  return true;
}

X509_ATTRIBUTE* FindAttribute(STACK_OF(X509_ATTRIBUTE) * attributes, const char* oid) {
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
    if (IsOid(X509_ATTRIBUTE_get0_object(attribute), oid)) return attribute;
  }
  return nullptr;
}

// The SignerInfo's signature over the DER of its authenticated attributes (as a SET OF).
bool SignerSignatureValid(PKCS7_SIGNER_INFO* signer, X509* cert) {
  const EVP_MD* md = DigestByObject(signer->digest_alg->algorithm);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (md == nullptr || key == nullptr || signer->auth_attr == nullptr) return false;
  unsigned char* der = nullptr;
  const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(signer->auth_attr), &der,
                                   ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  Owned<unsigned char> keepDer(der);
  if (length <= 0) return false;
  Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, md, nullptr, key) != 1) return false;
  return EVP_DigestVerify(context.get(), ASN1_STRING_get0_data(signer->enc_digest),
                          static_cast<size_t>(ASN1_STRING_length(signer->enc_digest)), der,
                          static_cast<size_t>(length)) == 1;
}

bool ToTime(const ASN1_TIME* time, time_t* out) {
  struct tm parts {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return false;
  *out = timegm(&parts);
  return true;
}

// RFC 3161 token over the signer's signature value: its time when the token, its imprint and
// its signer's chain (time-stamping usage, at the stamped time) are all good.
std::optional<time_t> Rfc3161Time(const ASN1_TYPE* value, PKCS7_SIGNER_INFO* signer,
                                  STACK_OF(X509) * outerCerts, ChainVerifier& chains, time_t now) {
  const unsigned char* data = nullptr;
  size_t length = 0;
  if (!SequenceBytes(value, &data, &length)) return std::nullopt;
  Owned<CMS_ContentInfo> token = DecodeWhole<CMS_ContentInfo>(data, length, d2i_CMS_ContentInfo);
  if (!token || OBJ_obj2nid(CMS_get0_eContentType(token.get())) != NID_id_smime_ct_TSTInfo) {
    return std::nullopt;
  }
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(token.get());
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) return std::nullopt;
  Owned<BIO> content(BIO_new(BIO_s_mem()));
  if (!content || CMS_verify(token.get(), outerCerts, nullptr, nullptr, content.get(),
                             CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
    return std::nullopt;
  }
  char* tstData = nullptr;
  const long tstLength = BIO_get_mem_data(content.get(), &tstData);
  if (tstLength <= 0) return std::nullopt;
  Owned<TS_TST_INFO> info =
      DecodeWhole<TS_TST_INFO>(reinterpret_cast<const unsigned char*>(tstData),
                               static_cast<size_t>(tstLength), d2i_TS_TST_INFO);
  if (!info) return std::nullopt;
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
  const EVP_MD* md = DigestByObject(TS_MSG_IMPRINT_get_algo(imprint)->algorithm);
  if (md == nullptr) return std::nullopt;
  const std::vector<uint8_t> expected =
      Digest(md, ASN1_STRING_get0_data(signer->enc_digest),
             static_cast<size_t>(ASN1_STRING_length(signer->enc_digest)));
  if (!Equal(expected, TS_MSG_IMPRINT_get_msg(imprint))) return std::nullopt;
  time_t stamped = 0;
  if (!ToTime(TS_TST_INFO_get_time(info.get()), &stamped)) return std::nullopt;

  X509* tsaCert = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, &tsaCert, nullptr,
                           nullptr);
  if (tsaCert == nullptr) return std::nullopt;
  Owned<STACK_OF(X509)> untrusted(CMS_get1_certs(token.get()));
  if (!untrusted) untrusted.reset(sk_X509_new_null());
  for (int i = 0; outerCerts != nullptr && i < sk_X509_num(outerCerts); ++i) {
    X509* cert = sk_X509_value(outerCerts, i);
    if (X509_up_ref(cert) != 1) return std::nullopt;
    if (sk_X509_push(untrusted.get(), cert) <= 0) {
      X509_free(cert);
      return std::nullopt;
    }
  }
  if (chains.Check(tsaCert, untrusted.get(), stamped, now, Usage::kTimeStamping) != 0) {
    return std::nullopt;
  }
  return stamped;
}

// The older countersignature: a SignerInfo of the time-stamping authority over the digest of the
// signer's signature value, its certificate among the outer certificates.
std::optional<time_t> CountersignatureTime(const ASN1_TYPE* value, PKCS7_SIGNER_INFO* signer,
                                           STACK_OF(X509) * outerCerts, ChainVerifier& chains,
                                           time_t now) {
  const unsigned char* data = nullptr;
  size_t length = 0;
  if (!SequenceBytes(value, &data, &length)) return std::nullopt;
  Owned<PKCS7_SIGNER_INFO> counter =
      DecodeWhole<PKCS7_SIGNER_INFO>(data, length, d2i_PKCS7_SIGNER_INFO);
  if (!counter || outerCerts == nullptr) return std::nullopt;
  X509* tsaCert = X509_find_by_issuer_and_serial(outerCerts, counter->issuer_and_serial->issuer,
                                                 counter->issuer_and_serial->serial);
  const EVP_MD* md = DigestByObject(counter->digest_alg->algorithm);
  if (tsaCert == nullptr || md == nullptr) return std::nullopt;
  const std::vector<uint8_t> expected =
      Digest(md, ASN1_STRING_get0_data(signer->enc_digest),
             static_cast<size_t>(ASN1_STRING_length(signer->enc_digest)));
  if (!Equal(expected, PKCS7_digest_from_attributes(counter->auth_attr))) return std::nullopt;
  ASN1_TYPE* signingTime = PKCS7_get_signed_attribute(counter.get(), NID_pkcs9_signingTime);
  time_t stamped = 0;
  if (signingTime == nullptr ||
      (signingTime->type != V_ASN1_UTCTIME && signingTime->type != V_ASN1_GENERALIZEDTIME) ||
      !ToTime(signingTime->value.utctime, &stamped)) {
    return std::nullopt;
  }
  if (!SignerSignatureValid(counter.get(), tsaCert)) return std::nullopt;
  if (chains.Check(tsaCert, outerCerts, stamped, now, Usage::kTimeStamping) != 0) {
    return std::nullopt;
  }
  return stamped;
}

// The time the signer's chain is judged at: a valid timestamp's, else now.
time_t ValidationTime(PKCS7_SIGNER_INFO* signer, STACK_OF(X509) * certs, ChainVerifier& chains,
                      time_t now) {
  if (X509_ATTRIBUTE* rfc3161 = FindAttribute(signer->unauth_attr, kRfc3161Timestamp)) {
    if (X509_ATTRIBUTE_count(rfc3161) == 1) {
      if (auto stamped =
              Rfc3161Time(X509_ATTRIBUTE_get0_type(rfc3161, 0), signer, certs, chains, now)) {
        return *stamped;
      }
    }
    return now;
  }
  ASN1_TYPE* counter = PKCS7_get_attribute(signer, NID_pkcs9_countersignature);
  if (counter != nullptr) {
    if (auto stamped = CountersignatureTime(counter, signer, certs, chains, now)) return *stamped;
  }
  return now;
}

Verdict Fail(uint32_t result, uint32_t lastError) {
  Verdict verdict;
  verdict.result = result;
  verdict.lastError = lastError;
  return verdict;
}

Verdict Fail(uint32_t result) { return Fail(result, result); }

// The signed content of a SignedData: the SpcIndirectDataContent and the image digest it holds.
struct IndirectData {
  const unsigned char* data = nullptr;  // the DER of the SpcIndirectDataContent SEQUENCE
  size_t length = 0;
  Owned<X509_SIG> digestInfo;
  const EVP_MD* md = nullptr;  // the image digest's algorithm
  const ASN1_OCTET_STRING* storedDigest = nullptr;
};

// Reads the indirect data of a SignedData; 0, or the code Windows reports for it.
uint32_t ReadIndirectData(PKCS7* p7, IndirectData* out, uint32_t* lastError) {
  *lastError = kCryptEBadMsg;
  if (p7 == nullptr || !PKCS7_type_is_signed(p7) || p7->d.sign == nullptr ||
      p7->d.sign->contents == nullptr) {
    return platform::kTrustENoSignature;
  }
  PKCS7* contents = p7->d.sign->contents;
  if (!IsOid(contents->type, kSpcIndirectData) || contents->d.other == nullptr ||
      contents->d.other->type != V_ASN1_SEQUENCE) {
    return platform::kTrustENoSignature;
  }
  const ASN1_STRING* indirect = contents->d.other->value.sequence;
  out->data = ASN1_STRING_get0_data(indirect);
  out->length = static_cast<size_t>(ASN1_STRING_length(indirect));

  // SpcIndirectDataContent ::= SEQUENCE { data SEQUENCE { type, value }, DigestInfo }.
  Owned<STACK_OF(ASN1_TYPE)> fields =
      DecodeWhole<STACK_OF(ASN1_TYPE)>(out->data, out->length, d2i_ASN1_SEQUENCE_ANY);
  if (!fields || sk_ASN1_TYPE_num(fields.get()) != 2) return platform::kTrustENoSignature;
  const unsigned char* part = nullptr;
  size_t partLength = 0;
  if (!SequenceBytes(sk_ASN1_TYPE_value(fields.get(), 0), &part, &partLength)) {
    return platform::kTrustENoSignature;
  }
  Owned<STACK_OF(ASN1_TYPE)> data =
      DecodeWhole<STACK_OF(ASN1_TYPE)>(part, partLength, d2i_ASN1_SEQUENCE_ANY);
  if (!data || sk_ASN1_TYPE_num(data.get()) < 1 ||
      sk_ASN1_TYPE_value(data.get(), 0)->type != V_ASN1_OBJECT ||
      !IsOid(sk_ASN1_TYPE_value(data.get(), 0)->value.object, kSpcPeImageData)) {
    return platform::kTrustENoSignature;
  }
  if (!SequenceBytes(sk_ASN1_TYPE_value(fields.get(), 1), &part, &partLength)) {
    return platform::kTrustENoSignature;
  }
  out->digestInfo = DecodeWhole<X509_SIG>(part, partLength, d2i_X509_SIG);
  if (!out->digestInfo) return platform::kTrustENoSignature;
  const X509_ALGOR* algorithm = nullptr;
  X509_SIG_get0(out->digestInfo.get(), &algorithm, &out->storedDigest);
  out->md = DigestByObject(algorithm->algorithm);
  if (out->md == nullptr) {
    *lastError = kNteBadAlgid;
    return kNteBadAlgid;
  }
  *lastError = 0;
  return 0;
}

// The image digest with an algorithm, however the caller comes by it.
using ImageDigestSource = std::function<std::optional<std::vector<uint8_t>>(const EVP_MD*)>;

// Checks one SignedData against the file, in Windows' order: digest of the file, then the signer
// and its signature, then the chain.
Verdict VerifySignedData(PKCS7* p7, const ImageDigestSource& imageDigest, ChainVerifier& chains,
                         time_t now) {
  IndirectData indirectData;
  uint32_t readError = 0;
  if (const uint32_t result = ReadIndirectData(p7, &indirectData, &readError); result != 0) {
    return Fail(result, readError);
  }

  // File to signed content: the image digest.
  const std::optional<std::vector<uint8_t>> image = imageDigest(indirectData.md);
  if (!image || !Equal(*image, indirectData.storedDigest)) {
    return Fail(platform::kTrustEBadDigest);
  }

  // Exactly one signer, its certificate found by issuer and serial number.
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
  if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) != 1) {
    return Fail(platform::kTrustENoSignature, kCryptENoSigner);
  }
  PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
  STACK_OF(X509)* certs = p7->d.sign->cert;
  X509* signerCert = certs == nullptr
                         ? nullptr
                         : X509_find_by_issuer_and_serial(certs, signer->issuer_and_serial->issuer,
                                                          signer->issuer_and_serial->serial);
  if (signerCert == nullptr) return Fail(kTrustENoSignerCert);

  Verdict verdict;
  verdict.signerName = SimpleDisplayName(signerCert);
  auto failWithName = [&verdict](uint32_t result, uint32_t lastError) {
    verdict.result = result;
    verdict.lastError = lastError;
    return verdict;
  };

  // Signed content to signer: messageDigest over the content octets of the indirect data.
  const EVP_MD* signerMd = DigestByObject(signer->digest_alg->algorithm);
  if (signerMd == nullptr) return failWithName(kNteBadAlgid, kNteBadAlgid);
  ASN1_TYPE* contentType = PKCS7_get_signed_attribute(signer, NID_pkcs9_contentType);
  if (contentType == nullptr || contentType->type != V_ASN1_OBJECT ||
      !IsOid(contentType->value.object, kSpcIndirectData)) {
    return failWithName(platform::kTrustENoSignature, kCryptEBadMsg);
  }
  long bodyLength = 0;
  int tag = 0;
  int objectClass = 0;
  const unsigned char* body = indirectData.data;
  if (ASN1_get_object(&body, &bodyLength, &tag, &objectClass,
                      static_cast<long>(indirectData.length)) &
      0x80) {
    return failWithName(platform::kTrustENoSignature, kCryptEBadMsg);
  }
  const std::vector<uint8_t> contentDigest =
      Digest(signerMd, body, static_cast<size_t>(bodyLength));
  if (!Equal(contentDigest, PKCS7_digest_from_attributes(signer->auth_attr))) {
    return failWithName(platform::kTrustENoSignature, kCryptEHashValue);
  }
  if (!SignerSignatureValid(signer, signerCert)) {
    return failWithName(platform::kTrustENoSignature, kNteBadSignature);
  }

  // Signer to a trusted root, at the timestamp's time when a valid one is present.
  const time_t at = ValidationTime(signer, certs, chains, now);
  const uint32_t chain = chains.Check(signerCert, certs, at, now, Usage::kCodeSigning);
  if (chain != 0) return failWithName(chain, chain);
  return verdict;
}

}  // namespace

std::optional<std::vector<uint8_t>> ImageDigestCache::Find(const FileIdentity& file,
                                                           int algorithm) const {
  std::lock_guard lock(mutex_);
  if (!kept_ || !(file_ == file)) return std::nullopt;
  const auto it = digests_.find(algorithm);
  if (it == digests_.end()) return std::nullopt;
  return it->second;
}

void ImageDigestCache::Keep(const FileIdentity& file, std::map<int, std::vector<uint8_t>> digests) {
  std::lock_guard lock(mutex_);
  file_ = file;
  digests_ = std::move(digests);
  kept_ = true;
  ++passes_;
}

int ImageDigestCache::passes() const {
  std::lock_guard lock(mutex_);
  return passes_;
}

Verdict VerifyFile(const std::string& path, uint32_t index, bool countSecondary,
                   ChainVerifier& chains, time_t now, ImageDigestCache* cache) {
  ImageDigestCache ownCache;
  if (cache == nullptr) cache = &ownCache;
  InputFile file;
  uint32_t openError = 0;
  if (!file.Open(path, &openError)) return Fail(0x80070000u | openError, openError);
  const PeLayout layout = ParsePe(file);
  if (layout.kind == PeKind::kNotPe) return Fail(platform::kTrustESubjectFormUnknown);
  if (layout.kind == PeKind::kUnsigned) return Fail(platform::kTrustENoSignature);

  const unsigned char* cursor = layout.signature.data();
  Owned<PKCS7> primary(d2i_PKCS7(nullptr, &cursor, static_cast<long>(layout.signature.size())));
  if (!primary) return Fail(platform::kTrustENoSignature, kCryptEAsn1BadTag);
  // Bytes after the DER inside the table are content no signature covers: only the zero padding
  // to the next 8-byte boundary may follow.
  const size_t rest =
      layout.signature.size() - static_cast<size_t>(cursor - layout.signature.data());
  bool extra = layout.extraBytesInTable || rest >= 8;
  for (size_t i = 0; i < rest; ++i) extra = extra || cursor[i] != 0;
  if (extra) return Fail(platform::kTrustENoSignature, kCryptEBadMsg);

  // Nested signatures: the values of the first nested-signature attribute, in stored order
  // (null where a value is not a SignedData).
  std::vector<Owned<PKCS7>> nested;
  X509_ATTRIBUTE* attribute = nullptr;
  if (PKCS7_type_is_signed(primary.get())) {
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(primary.get());
    if (signers != nullptr && sk_PKCS7_SIGNER_INFO_num(signers) >= 1) {
      attribute =
          FindAttribute(sk_PKCS7_SIGNER_INFO_value(signers, 0)->unauth_attr, kSpcNestedSignature);
    }
  }
  const int nestedCount = attribute == nullptr ? 0 : X509_ATTRIBUTE_count(attribute);
  for (int i = 0; i < nestedCount; ++i) {
    const unsigned char* data = nullptr;
    size_t length = 0;
    Owned<PKCS7> signature;
    if (SequenceBytes(X509_ATTRIBUTE_get0_type(attribute, i), &data, &length)) {
      signature = DecodeWhole<PKCS7>(data, length, d2i_PKCS7);
    }
    nested.push_back(std::move(signature));
  }

  // Whichever index comes first for a file, one pass over it yields the image digest of every
  // algorithm its signatures name; the later index calls of the same file read it no more.
  const ImageDigestSource imageDigest =
      [&](const EVP_MD* md) -> std::optional<std::vector<uint8_t>> {
    const int algorithm = EVP_MD_get_type(md);
    if (auto kept = cache->Find(file.identity(), algorithm)) return kept;
    std::vector<const EVP_MD*> mds = {md};
    auto add = [&mds](PKCS7* p7) {
      IndirectData other;
      uint32_t ignored = 0;
      if (p7 == nullptr || ReadIndirectData(p7, &other, &ignored) != 0) return;
      for (const EVP_MD* known : mds) {
        if (EVP_MD_get_type(known) == EVP_MD_get_type(other.md)) return;
      }
      mds.push_back(other.md);
    };
    add(primary.get());
    for (const Owned<PKCS7>& signature : nested) add(signature.get());
    std::optional<std::vector<std::vector<uint8_t>>> digests = ImageDigests(file, layout, mds);
    if (!digests) return std::nullopt;
    std::map<int, std::vector<uint8_t>> byAlgorithm;
    for (size_t i = 0; i < mds.size(); ++i) {
      byAlgorithm[EVP_MD_get_type(mds[i])] = (*digests)[i];
    }
    // The identity was taken before the pass: a file changed during it no longer matches.
    cache->Keep(file.identity(), std::move(byAlgorithm));
    return std::move((*digests)[0]);
  };

  Verdict verdict;
  if (index == 0) {
    verdict = VerifySignedData(primary.get(), imageDigest, chains, now);
  } else if (index > static_cast<uint32_t>(nestedCount)) {
    verdict = Fail(platform::kTrustENoSignature);
  } else {
    PKCS7* signature = nested[index - 1].get();
    verdict = signature != nullptr ? VerifySignedData(signature, imageDigest, chains, now)
                                   : Fail(platform::kTrustENoSignature, kCryptEAsn1BadTag);
  }
  if (countSecondary) verdict.secondaryCount = static_cast<uint32_t>(nestedCount);
  return verdict;
}

}  // namespace velmo::posix::authenticode
