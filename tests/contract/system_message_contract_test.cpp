// The system message lookup follows the same rules on every back-end: the text with its line
// break and its length in characters, a buffer that must hold the terminator too, and the
// Windows error of a failed lookup. The texts themselves belong to each system.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host_backends.h"
#include "platform/fake/system.h"
#include "platform/win_codes.h"

namespace velmo {
namespace {

using contract::HostSystem;

class SystemMessageContract : public ::testing::TestWithParam<HostSystem> {
 protected:
  std::unique_ptr<platform::SystemInfo> system_ = GetParam().make();
};

TEST_P(SystemMessageContract, LookupRules) {
  ASSERT_NE(system_, nullptr);
  const platform::SystemMessage denied =
      system_->FormatSystemMessage(platform::kErrorAccessDenied, 256);
  ASSERT_GT(denied.length, 2u);
  EXPECT_EQ(denied.error, 0u);
  EXPECT_EQ(denied.text.size(), denied.length);
  EXPECT_EQ(denied.text.substr(denied.text.size() - 2), u"\r\n");

  // The buffer holds the text and its terminator, or nothing.
  const platform::SystemMessage exact =
      system_->FormatSystemMessage(platform::kErrorAccessDenied, denied.length + 1);
  EXPECT_EQ(exact.text, denied.text);
  const platform::SystemMessage tooSmall =
      system_->FormatSystemMessage(platform::kErrorAccessDenied, denied.length);
  EXPECT_EQ(tooSmall.length, 0u);
  EXPECT_EQ(tooSmall.error, platform::kErrorInsufficientBuffer);

  // A code without a message.
  const platform::SystemMessage unknown = system_->FormatSystemMessage(0x2000BEEF, 256);
  EXPECT_EQ(unknown.length, 0u);
  EXPECT_EQ(unknown.error, platform::kErrorMrMidNotFound);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, SystemMessageContract,
    ::testing::Values(HostSystem{"fake",
                                 []() -> std::unique_ptr<platform::SystemInfo> {
                                   return std::make_unique<fake::FakeSystem>();
                                 }},
                      contract::HostSystemBackend()),
    [](const ::testing::TestParamInfo<HostSystem>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace velmo
