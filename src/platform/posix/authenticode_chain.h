// Certificate chains for Authenticode: building to the roots of the trust store at a given time,
// the extended key usage, and revocation of every certificate below the root from the CRLs of
// its distribution points. Problems are ranked the way Windows ranks them.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/network.h"

namespace velmo::posix::authenticode {

enum class Usage : uint8_t { kCodeSigning, kTimeStamping };

// Fetches the body of an http URL through the seam; nullopt on any failure or above `limit`.
std::optional<std::string> FetchUrl(platform::Network& network, const std::string& url,
                                    size_t limit);

// The CRLs of a file, DER (one) or PEM (any number); false when it holds none or cannot be read.
// The caller owns what is added to *crls.
bool ReadCrlFile(const std::string& path, std::vector<X509_CRL*>* crls);

class ChainVerifier {
 public:
  // `trustStore` is a PEM file of roots; when it cannot be read no chain is trusted. The CRLs of
  // `crlFiles` are asked before any distribution point is fetched.
  ChainVerifier(const std::string& trustStore, platform::Network& network,
                const std::vector<std::string>& crlFiles = {});
  ~ChainVerifier();
  ChainVerifier(const ChainVerifier&) = delete;
  ChainVerifier& operator=(const ChainVerifier&) = delete;

  // 0 when `leaf` chains to a root at time `at` with the usage and no certificate below the
  // root is revoked or of unknown status at `now`; else the Windows code of the worst problem.
  uint32_t Check(X509* leaf, STACK_OF(X509) * untrusted, time_t at, time_t now, Usage usage);

 private:
  uint32_t CheckRevocation(X509* cert, X509* issuer, time_t now);
  X509_CRL* CrlFor(const std::string& url);  // owned by the cache
  // kCertERevoked or 0 when `crl` is a current CRL of `issuer`; nullopt when it says nothing.
  static std::optional<uint32_t> StatusFrom(X509_CRL* crl, X509* cert, X509* issuer, time_t now);

  X509_STORE* store_ = nullptr;
  platform::Network& network_;
  std::mutex mutex_;
  std::map<std::string, X509_CRL*> crls_;  // by URL; null when it could not be had
  std::vector<X509_CRL*> given_;           // from the CRL files, owned
};

}  // namespace velmo::posix::authenticode
