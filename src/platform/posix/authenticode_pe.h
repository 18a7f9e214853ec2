// The PE layout that Authenticode signs: where the checksum, the certificate-table directory
// entry and the certificate table lie, and the image digest over the signed byte ranges. Every
// offset is checked against the file before it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace velmo::posix::authenticode {

// What tells one version of a file from another without reading it: a file whose content
// changes gets a new modification and change time (or size, or inode when replaced).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanoseconds = 0;
  int64_t changedSeconds = 0;
  int64_t changedNanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A file opened for reading by position. Reads never go past the size taken at opening.
class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();
  // False with *error set to a Windows error code when the file cannot be opened.
  bool Open(const std::string& path, uint32_t* error);
  uint64_t size() const { return size_; }
  // The identity taken when the file was opened.
  const FileIdentity& identity() const { return identity_; }
  // Reads exactly `length` bytes at `offset`; false when they are not all in the file.
  bool ReadAt(uint64_t offset, void* buffer, size_t length) const;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  FileIdentity identity_;
};

enum class PeKind : uint8_t {
  kNotPe,     // empty, too short, or no valid MZ/PE headers
  kUnsigned,  // a PE without a usable certificate table
  kSigned,    // a PE whose certificate table holds a PKCS#7 signature entry
};

struct PeLayout {
  PeKind kind = PeKind::kNotPe;
  uint64_t checksumOffset = 0;
  uint64_t securityEntryOffset = 0;
  uint64_t certTableOffset = 0;  // the end of the hashed bytes
  uint32_t certTableSize = 0;
  // The DER of the first PKCS#7 SignedData entry, and whether anything but alignment padding
  // follows it inside its entry or the table.
  std::vector<uint8_t> signature;
  bool extraBytesInTable = false;
};

// The certificate table is read whole into memory; a table above this is not a signature.
inline constexpr uint32_t kMaxCertTableSize = 4u << 20;

PeLayout ParsePe(const InputFile& file);

// The Authenticode image digests of the file, one per algorithm in `mds` and in that order, from
// one pass over the file through fixed buffers. One algorithm is hashed on the calling thread;
// with more, each further one hashes the same buffers on a thread of its own, joined before this
// returns. Nullopt when the file cannot be read.
std::optional<std::vector<std::vector<uint8_t>>> ImageDigests(
    const InputFile& file, const PeLayout& layout, const std::vector<const EVP_MD*>& mds);

}  // namespace velmo::posix::authenticode
