// Placeholder until this service lands; every call fails.
#include "platform/posix/posix_platform.h"
#include "platform/win_codes.h"

namespace velmo::posix {
namespace {

class StubCodePages : public platform::CodePages {
 public:
  std::string ToAnsi(const std::u16string& text, platform::CodePage) override {
    std::string bytes;
    for (char16_t c : text) bytes.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return bytes;
  }
  std::u16string FromAnsi(const std::string& bytes, platform::CodePage) override {
    return std::u16string(bytes.begin(), bytes.end());
  }
};
}  // namespace

std::unique_ptr<platform::CodePages> MakeCodePages() { return std::make_unique<StubCodePages>(); }

}  // namespace velmo::posix
