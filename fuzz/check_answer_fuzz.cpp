// The update service's answer is outside input: whatever bytes arrive, the decision must end in a
// result without a crash, a sanitizer report or an escaping exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/velmo_update_app.h"
#include "check/version.h"
#include "platform/fake/fake_platform.h"
#include "util/text.h"

namespace {

// Passes every byte through unchanged, so the JSON reader sees exactly the fuzzer's bytes.
class Latin1CodePages : public velmo::platform::CodePages {
 public:
  std::string ToAnsi(const std::u16string& text, velmo::platform::CodePage) override {
    std::string bytes;
    for (char16_t c : text) bytes.push_back(static_cast<char>(c < 0x100 ? c : u'?'));
    return bytes;
  }
  std::u16string FromAnsi(const std::string& bytes, velmo::platform::CodePage) override {
    return velmo::AsciiToUtf16(bytes);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmo::fake::FakePlatform fake;
  Latin1CodePages codePages;
  velmo::platform::Platform view{fake.registry, fake.network, fake.files,  fake.processes,
                                 fake.trust,    fake.clock,   fake.random, fake.system,
                                 codePages,     fake.threads};
  velmo::CVelmoUpdateApp app(view, velmo::RunSettings{});
  velmo::UpdateContext& context = app.context();
  context.channelSwitch = u"--zurevi-dev";
  context.clientStateKeyPath = u"Software\\Tavrix\\VelmoUpdate\\ClientState\\{fuzz}";
  context.currentVersion = u"1.2.3.4";

  const std::u16string answer =
      velmo::AsciiToUtf16(std::string(reinterpret_cast<const char*>(data), size));
  const velmo::CheckUpdateResult result = app.EvaluateCheckAnswer(answer, u"-1", u"-2");
  // A result that offers an installer always has a version and a full installer URL.
  if (result == velmo::CheckUpdateResult::BothInstallersAvailable ||
      result == velmo::CheckUpdateResult::OnlyFullInstallerAvaliable) {
    if (context.updateVersion.empty() || context.fullInstallerUrl.empty()) __builtin_trap();
  }
  // The version scan takes any text.
  (void)velmo::ScanVersion(answer);
  return 0;
}
