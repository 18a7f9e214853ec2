#include "platform/posix/authenticode_pe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "platform/win_codes.h"

namespace velmo::posix::authenticode {

namespace {

constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kWinCertRevision2 = 0x0200;
constexpr uint16_t kWinCertTypePkcsSignedData = 0x0002;
// Large enough that the system calls cost little beside the hashing, small enough to stay in
// the cache between the algorithms fed from it.
constexpr size_t kDigestBufferSize = 256 * 1024;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool ReadLe16(const InputFile& file, uint64_t offset, uint16_t* value) {
  uint8_t bytes[2];
  if (!file.ReadAt(offset, bytes, sizeof bytes)) return false;
  *value = Le16(bytes);
  return true;
}

bool ReadLe32(const InputFile& file, uint64_t offset, uint32_t* value) {
  uint8_t bytes[4];
  if (!file.ReadAt(offset, bytes, sizeof bytes)) return false;
  *value = Le32(bytes);
  return true;
}

uint32_t WindowsError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return platform::kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return platform::kErrorAccessDenied;
    default:
      return platform::kErrorInvalidParameter;
  }
}

// Walks the certificate table: the first revision-2 PKCS#7 entry is the signature. Entries are
// 8-byte aligned and must lie wholly inside the table.
void ReadCertificateTable(const InputFile& file, PeLayout& layout) {
  std::vector<uint8_t> table(layout.certTableSize);
  if (!file.ReadAt(layout.certTableOffset, table.data(), table.size())) return;
  size_t position = 0;
  while (table.size() - position >= 8) {
    const uint32_t length = Le32(&table[position]);
    const uint16_t revision = Le16(&table[position + 4]);
    const uint16_t type = Le16(&table[position + 6]);
    if (length < 8 || length > table.size() - position) return;
    if (revision == kWinCertRevision2 && type == kWinCertTypePkcsSignedData) {
      layout.signature.assign(table.begin() + static_cast<std::ptrdiff_t>(position + 8),
                              table.begin() + static_cast<std::ptrdiff_t>(position + length));
      layout.kind = PeKind::kSigned;
      // Whatever follows this entry, beyond its alignment, is content the signature does not
      // cover.
      const size_t aligned = (static_cast<size_t>(length) + 7) & ~size_t{7};
      if (aligned < table.size() - position) layout.extraBytesInTable = true;
      for (size_t i = position + length; i < table.size() && i < position + aligned; ++i) {
        if (table[i] != 0) layout.extraBytesInTable = true;
      }
      return;
    }
    position += (static_cast<size_t>(length) + 7) & ~size_t{7};
  }
}

}  // namespace

InputFile::~InputFile() {
  if (fd_ >= 0) close(fd_);
}

bool InputFile::Open(const std::string& path, uint32_t* error) {
  // Non-blocking, so that a FIFO or device at the path cannot stall the open; only regular files
  // are read.
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) {
    *error = WindowsError(errno);
    return false;
  }
  struct stat info {};
  const bool statted = fstat(fd_, &info) == 0;
  if (!statted || !S_ISREG(info.st_mode)) {
    // A folder, a FIFO or a device is not a file that can be signed.
    *error = statted ? platform::kErrorAccessDenied : WindowsError(errno);
    close(fd_);
    fd_ = -1;
    return false;
  }
  size_ = static_cast<uint64_t>(info.st_size);
  identity_ = FileIdentity{static_cast<uint64_t>(info.st_dev),
                           static_cast<uint64_t>(info.st_ino),
                           size_,
                           static_cast<int64_t>(info.st_mtim.tv_sec),
                           static_cast<int64_t>(info.st_mtim.tv_nsec),
                           static_cast<int64_t>(info.st_ctim.tv_sec),
                           static_cast<int64_t>(info.st_ctim.tv_nsec)};
  // The image digest reads the file once from start to end.
  posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  return true;
}

bool InputFile::ReadAt(uint64_t offset, void* buffer, size_t length) const {
  if (fd_ < 0 || offset > size_ || length > size_ - offset) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const ssize_t got = pread(fd_, out, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += static_cast<uint64_t>(got);
    length -= static_cast<size_t>(got);
  }
  return true;
}

PeLayout ParsePe(const InputFile& file) {
  PeLayout layout;
  uint8_t mz[2];
  uint32_t peOffset = 0;
  if (!file.ReadAt(0, mz, 2) || mz[0] != 'M' || mz[1] != 'Z') return layout;
  if (!ReadLe32(file, 0x3C, &peOffset)) return layout;
  uint8_t signature[4];
  if (!file.ReadAt(peOffset, signature, 4) || signature[0] != 'P' || signature[1] != 'E' ||
      signature[2] != 0 || signature[3] != 0) {
    return layout;
  }
  // The optional header follows the 4-byte signature and the 20-byte file header.
  const uint64_t optionalHeader = uint64_t{peOffset} + 24;
  uint16_t sizeOfOptionalHeader = 0;
  uint16_t magic = 0;
  if (!ReadLe16(file, uint64_t{peOffset} + 20, &sizeOfOptionalHeader) ||
      !ReadLe16(file, optionalHeader, &magic)) {
    return layout;
  }
  uint64_t rvaCountOffset = 0;
  if (magic == kPe32Magic) {
    layout.securityEntryOffset = uint64_t{peOffset} + 152;
    rvaCountOffset = optionalHeader + 92;
  } else if (magic == kPe32PlusMagic) {
    layout.securityEntryOffset = uint64_t{peOffset} + 168;
    rvaCountOffset = optionalHeader + 108;
  } else {
    return layout;
  }
  layout.checksumOffset = uint64_t{peOffset} + 88;
  const uint64_t headersEnd = layout.securityEntryOffset + 8;
  if (headersEnd > file.size()) return layout;
  layout.kind = PeKind::kUnsigned;

  // From here on the file is a PE; every failure means "no usable signature".
  uint32_t rvaCount = 0;
  if (!ReadLe32(file, rvaCountOffset, &rvaCount) || rvaCount <= 4) return layout;
  if (layout.securityEntryOffset + 8 > optionalHeader + sizeOfOptionalHeader) return layout;
  uint32_t tableOffset = 0;
  uint32_t tableSize = 0;
  if (!ReadLe32(file, layout.securityEntryOffset, &tableOffset) ||
      !ReadLe32(file, layout.securityEntryOffset + 4, &tableSize)) {
    return layout;
  }
  if (tableOffset == 0 || tableSize < 8 || tableSize > kMaxCertTableSize) return layout;
  // The table lies after the headers and ends exactly at the end of the file.
  if (tableOffset < headersEnd || uint64_t{tableOffset} + tableSize != file.size()) {
    return layout;
  }
  layout.certTableOffset = tableOffset;
  layout.certTableSize = tableSize;
  ReadCertificateTable(file, layout);
  return layout;
}

std::optional<std::vector<std::vector<uint8_t>>> ImageDigests(
    const InputFile& file, const PeLayout& layout, const std::vector<const EVP_MD*>& mds) {
  using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  std::vector<Context> contexts;
  for (const EVP_MD* md : mds) {
    contexts.emplace_back(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!contexts.back() || EVP_DigestInit_ex(contexts.back().get(), md, nullptr) != 1) {
      return std::nullopt;
    }
  }
  const std::array<std::pair<uint64_t, uint64_t>, 3> ranges = {{
      {0, layout.checksumOffset},
      {layout.checksumOffset + 4, layout.securityEntryOffset},
      {layout.securityEntryOffset + 8, layout.certTableOffset},
  }};
  std::vector<uint8_t> buffer(kDigestBufferSize);
  for (const auto& [begin, end] : ranges) {
    if (end < begin) return std::nullopt;
    for (uint64_t at = begin; at < end;) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(end - at, buffer.size()));
      if (!file.ReadAt(at, buffer.data(), chunk)) return std::nullopt;
      for (const Context& context : contexts) {
        if (EVP_DigestUpdate(context.get(), buffer.data(), chunk) != 1) return std::nullopt;
      }
      at += chunk;
    }
  }
  std::vector<std::vector<uint8_t>> digests;
  for (const Context& context : contexts) {
    std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return std::nullopt;
    digest.resize(length);
    digests.push_back(std::move(digest));
  }
  return digests;
}

}  // namespace velmo::posix::authenticode
