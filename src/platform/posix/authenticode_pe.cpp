#include "platform/posix/authenticode_pe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/win_codes.h"

namespace velmo::posix::authenticode {

namespace {

constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kWinCertRevision2 = 0x0200;
constexpr uint16_t kWinCertTypePkcsSignedData = 0x0002;
// Large enough that the system calls and the hand-overs between threads cost little beside the
// hashing, small enough to stay in a core's cache while it is hashed.
constexpr size_t kChunkSize = 128 * 1024;
// Chunks read ahead of the slowest hashing thread: enough to ride out one thread being descheduled
// for a moment, few enough that memory stays flat (1 MiB) whatever the file's size.
constexpr size_t kRingSlots = 8;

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

using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The bytes the image digest covers, read in file order a chunk at a time.
class HashedRanges {
 public:
  HashedRanges(const InputFile& file, const PeLayout& layout)
      : file_(file),
        ranges_{{
            {0, layout.checksumOffset},
            {layout.checksumOffset + 4, layout.securityEntryOffset},
            {layout.securityEntryOffset + 8, layout.certTableOffset},
        }} {}

  // Reads the next chunk of at most `capacity` bytes into `buffer`: its length, 0 after the last
  // one, nullopt when the file cannot be read or the ranges are out of order.
  std::optional<size_t> Next(uint8_t* buffer, size_t capacity) {
    for (; range_ < ranges_.size(); ++range_, done_ = 0) {
      const auto [begin, end] = ranges_[range_];
      if (end < begin) return std::nullopt;
      if (done_ == end - begin) continue;
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(end - begin - done_, capacity));
      if (!file_.ReadAt(begin + done_, buffer, chunk)) return std::nullopt;
      done_ += chunk;
      return chunk;
    }
    return 0;
  }

 private:
  const InputFile& file_;
  std::array<std::pair<uint64_t, uint64_t>, 3> ranges_;
  size_t range_ = 0;
  uint64_t done_ = 0;  // bytes of the current range read so far
};

bool FeedOnThisThread(HashedRanges& ranges, const std::vector<Context>& contexts) {
  std::vector<uint8_t> buffer(kChunkSize);
  for (;;) {
    const std::optional<size_t> length = ranges.Next(buffer.data(), buffer.size());
    if (!length) return false;
    if (*length == 0) return true;
    for (const Context& context : contexts) {
      if (EVP_DigestUpdate(context.get(), buffer.data(), *length) != 1) return false;
    }
  }
}

// Hands the chunks of one reading thread to the hashing threads through a ring of buffers: chunk
// n lives in slot n % kRingSlots, which the reader fills again only once every hashing thread is
// done with it. Every hand-over goes through the mutex, so the bytes a slot holds are complete
// before a hashing thread sees its chunk, and no longer read when the reader fills it again.
//
// A thread that has to wait waits for half a ring (four chunks to hash, or four slots to fill),
// not for one: a wake costs a context switch on each side, and one per chunk made thousands for a
// large file. The slowest hashing thread never waits while the reader does (it has a full ring to
// hash), so the two never wait for each other.
class ChunkRing {
 public:
  explicit ChunkRing(size_t hashers) : hashed_(hashers, 0), hasherWaitsFor_(hashers, kNotWaiting) {
    // Not zero-filled: every byte hashed is read into the slot first.
    bytes_.reset(new uint8_t[kRingSlots * kChunkSize]);
  }

  uint8_t* Slot(uint64_t chunk) { return &bytes_[(chunk % kRingSlots) * kChunkSize]; }

  // The reader: waits until the slot of `chunk` is free; false once the work was abandoned.
  bool WaitForSlot(uint64_t chunk) {
    std::unique_lock lock(mutex_);
    if (!abandoned_ && Oldest() + kRingSlots <= chunk) {
      // The slowest hashing thread is kRingSlots chunks behind; wait until it is half as far.
      readerWaitsFor_ = chunk - kRingSlots / 2;
      freed_.wait(lock, [&] { return abandoned_ || Oldest() >= chunk - kRingSlots / 2; });
      readerWaitsFor_ = kNotWaiting;
    }
    return !abandoned_;
  }
  void Publish(uint64_t chunk, size_t length) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      lengths_[chunk % kRingSlots] = length;
      published_ = chunk + 1;
      for (uint64_t& waitsFor : hasherWaitsFor_) {
        if (waitsFor != kNotWaiting && published_ >= waitsFor) {
          waitsFor = kNotWaiting;
          wake = true;
        }
      }
    }
    if (wake) filled_.notify_all();
  }
  // No chunk follows those published; with `abandon`, none of them needs hashing either.
  void Stop(bool abandon) {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      abandoned_ = abandoned_ || abandon;
    }
    filled_.notify_all();
    freed_.notify_all();
  }
  bool abandoned() {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

  // Hashing thread `hasher`: waits for `chunk`; its length, or nullopt when there is none to hash.
  std::optional<size_t> WaitForChunk(size_t hasher, uint64_t chunk) {
    std::unique_lock lock(mutex_);
    if (!abandoned_ && !finished_ && published_ <= chunk) {
      hasherWaitsFor_[hasher] = chunk + kRingSlots / 2;
      filled_.wait(lock,
                   [&] { return abandoned_ || finished_ || published_ >= chunk + kRingSlots / 2; });
      hasherWaitsFor_[hasher] = kNotWaiting;
    }
    if (abandoned_ || published_ <= chunk) return std::nullopt;
    return lengths_[chunk % kRingSlots];
  }
  void Hashed(size_t hasher, uint64_t chunk) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      hashed_[hasher] = chunk + 1;
      if (readerWaitsFor_ != kNotWaiting && Oldest() >= readerWaitsFor_) {
        readerWaitsFor_ = kNotWaiting;
        wake = true;
      }
    }
    if (wake) freed_.notify_one();  // only the reader waits for a slot
  }
  // A hasher that takes no part (its thread could not start) holds back no slot.
  void Retire(size_t hasher) {
    std::lock_guard lock(mutex_);
    hashed_[hasher] = kNotWaiting - kRingSlots;
  }

 private:
  static constexpr uint64_t kNotWaiting = std::numeric_limits<uint64_t>::max();

  uint64_t Oldest() const { return *std::min_element(hashed_.begin(), hashed_.end()); }

  std::unique_ptr<uint8_t[]> bytes_;
  std::mutex mutex_;
  std::condition_variable filled_;  // chunks were published, or the work stopped
  std::condition_variable freed_;   // slots were freed, or the work stopped
  std::array<size_t, kRingSlots> lengths_{};
  uint64_t published_ = 0;        // chunks the reader has filled
  std::vector<uint64_t> hashed_;  // per hashing thread, chunks it is done with
  // What a waiting thread waits for (chunks published, or the oldest hashed), so that a wake
  // comes only when it can go on.
  std::vector<uint64_t> hasherWaitsFor_;
  uint64_t readerWaitsFor_ = kNotWaiting;
  bool finished_ = false;
  bool abandoned_ = false;
};

void HashChunks(ChunkRing& ring, size_t hasher, EVP_MD_CTX* context) {
  for (uint64_t chunk = 0;; ++chunk) {
    const std::optional<size_t> length = ring.WaitForChunk(hasher, chunk);
    if (!length) return;
    if (EVP_DigestUpdate(context, ring.Slot(chunk), *length) != 1) {
      ring.Stop(true);
      return;
    }
    ring.Hashed(hasher, chunk);
  }
}

// Several algorithms side by side: this thread reads the file once and hashes one algorithm,
// and each further algorithm hashes the same chunks on a thread of its own, so the whole takes
// about as long as the slowest algorithm alone. Every thread is joined before this returns,
// whichever way it ends.
bool FeedInParallel(HashedRanges& ranges, const std::vector<Context>& contexts) {
  // The reader also copies the bytes, so it keeps the cheapest algorithm; a shorter digest costs
  // less per byte for those a signature may name (SHA-1, then SHA-256, then SHA-384 and
  // SHA-512, whose 64-bit arithmetic is dear on a 32-bit machine).
  size_t readerContext = 0;
  for (size_t i = 1; i < contexts.size(); ++i) {
    if (EVP_MD_CTX_get_size(contexts[i].get()) <
        EVP_MD_CTX_get_size(contexts[readerContext].get())) {
      readerContext = i;
    }
  }
  std::vector<EVP_MD_CTX*> onThisThread = {contexts[readerContext].get()};
  std::vector<EVP_MD_CTX*> others;
  for (size_t i = 0; i < contexts.size(); ++i) {
    if (i != readerContext) others.push_back(contexts[i].get());
  }
  ChunkRing ring(others.size());
  std::vector<std::thread> threads;
  threads.reserve(others.size());
  for (size_t hasher = 0; hasher < others.size(); ++hasher) {
    try {
      threads.emplace_back(HashChunks, std::ref(ring), hasher, others[hasher]);
    } catch (const std::system_error&) {
      // No thread to be had (a process limit): this thread hashes that algorithm too.
      ring.Retire(hasher);
      onThisThread.push_back(others[hasher]);
    }
  }

  bool read = true;
  for (uint64_t chunk = 0; read && ring.WaitForSlot(chunk); ++chunk) {
    uint8_t* bytes = ring.Slot(chunk);
    const std::optional<size_t> length = ranges.Next(bytes, kChunkSize);
    if (!length) read = false;
    if (!length || *length == 0) break;
    ring.Publish(chunk, *length);
    for (EVP_MD_CTX* context : onThisThread) {
      if (EVP_DigestUpdate(context, bytes, *length) != 1) read = false;
    }
  }
  ring.Stop(!read);
  for (std::thread& thread : threads) thread.join();
  return read && !ring.abandoned();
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
  std::vector<Context> contexts;
  for (const EVP_MD* md : mds) {
    contexts.emplace_back(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!contexts.back() || EVP_DigestInit_ex(contexts.back().get(), md, nullptr) != 1) {
      return std::nullopt;
    }
  }
  HashedRanges ranges(file, layout);
  const bool fed =
      contexts.size() > 1 ? FeedInParallel(ranges, contexts) : FeedOnThisThread(ranges, contexts);
  if (!fed) return std::nullopt;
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
