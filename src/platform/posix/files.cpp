// Placeholder until this service lands; every call fails.
#include "platform/posix/posix_platform.h"
#include "platform/win_codes.h"

namespace velmo::posix {
namespace {

class StubFileSystem : public platform::FileSystem {
 public:
  bool GetTempPath(std::u16string*) override { return false; }
  bool CreateDirectory(const std::u16string&) override { return false; }
  std::unique_ptr<platform::OutputFile> CreateFile(const std::u16string&) override {
    return nullptr;
  }
  platform::PathKind GetPathKind(const std::u16string&) override {
    return platform::PathKind::kNone;
  }
  std::vector<std::u16string> ListDirectory(const std::u16string&) override { return {}; }
  void DeleteFile(const std::u16string&) override {}
  void RemoveDirectory(const std::u16string&) override {}
  bool GetFileSize(const std::u16string&, uint64_t*) override { return false; }
  char16_t PathSeparator() const override { return u'/'; }
};
}  // namespace

std::unique_ptr<platform::FileSystem> MakeFileSystem(const PosixSettings&) {
  return std::make_unique<StubFileSystem>();
}

}  // namespace velmo::posix
