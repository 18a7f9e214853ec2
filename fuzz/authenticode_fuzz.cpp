// Feeds arbitrary files to the Authenticode verifier: the PE and certificate-table parser, the
// SignedData decoding, nested signatures and timestamps. No root is trusted and no CRL can be
// fetched, so nothing leaves the process.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/network.h"
#include "platform/posix/authenticode_chain.h"
#include "platform/posix/authenticode_verify.h"

namespace {

class NoNetwork : public velmo::platform::Network {
 public:
  velmo::platform::HttpPostResult Post(const velmo::platform::HttpPost&) override { return {}; }
  std::unique_ptr<velmo::platform::InternetSession> OpenSession(const std::u16string&,
                                                                uint32_t* lastError) override {
    *lastError = 12029;
    return nullptr;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NoNetwork network;
  static velmo::posix::authenticode::ChainVerifier chains("/nonexistent/roots.pem", network);
  const int fd = memfd_create("authenticode", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (size_t written = 0; written < size;) {
    const ssize_t put = write(fd, data + written, size - written);
    if (put <= 0) {
      close(fd);
      return 0;
    }
    written += static_cast<size_t>(put);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const time_t now = 1767225600;  // fixed, so a run can be repeated
  const auto primary = velmo::posix::authenticode::VerifyFile(path, 0, true, chains, now);
  // Every nested signature too, but a bounded number of them.
  for (uint32_t index = 1; index <= primary.secondaryCount && index <= 4; ++index) {
    velmo::posix::authenticode::VerifyFile(path, index, false, chains, now);
  }
  close(fd);
  return 0;
}
