// The texts that name an outcome: the kind's sentence, the installer exit code's name and the
// system message of the recorded Windows error.
#include <gtest/gtest.h>

#include <string>

#include "platform/fake/system.h"
#include "platform/win_codes.h"
#include "report/install_outcome.h"

namespace velmo {
namespace {

InstallOutcome OfKind(int32_t kind, std::u16string detail = {}) {
  InstallOutcome outcome;
  outcome.kind = kind;
  outcome.detail = std::move(detail);
  return outcome;
}

TEST(ReportOutcomeTest, ErrorCodeTextNamesEachKind) {
  struct Case {
    int32_t kind;
    std::u16string detail;
    std::u16string expected;
  };
  const Case cases[] = {
      {0, u"", u"Installation has been succeeded."},
      {1, u"", u"Check Network Connection..."},
      {2, u"", u"Failed to get temporary directory path for installation."},
      {3, u"", u"Failed to create temporary directory for installation."},
      {4, u"", u"Failed to create temporary file for TAVRIX Velmo installer binary file."},
      {5, u"", u"Failed to download TAVRIX Velmo installer binary file."},
      {6, u"No signature was present in the subject.",
       u"Failed to verify TAVRIX certificate. (No signature was present in the subject.)"},
      {6, u"", u"Failed to verify TAVRIX certificate. ()"},
      {7, u"", u"Failed to install TAVRIX Velmo."},
      {8, u"", u"Failed to check update."},
      {9, u"", u""},
      {-1, u"", u""},
      // Only a refused signature shows its detail.
      {7, u"ignored", u"Failed to install TAVRIX Velmo."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(OfKind(c.kind, c.detail).ErrorCodeText(), c.expected);
  }
}

TEST(ReportOutcomeTest, ExitCodeTextNamesKnownCodesAndFormatsTheRest) {
  struct Case {
    uint32_t code;
    std::u16string expected;
  };
  const Case cases[] = {
      {0, u"SUCCESS_EXIT_CODE"},
      {1, u"GENERIC_ERROR"},
      {3, u"EXISTING_VERSION_LAUNCHED"},
      {29, u"UNINSTALL_REQUIRES_REBOOT"},
      {31, u"SAME_VERSION_REPAIR_FAILED"},
      {33, u"SXS_OPTION_NOT_SUPPORTED"},
      {42, u"APPLY_DIFF_PATCH_FAILED"},
      {66, u"MAX_INSTALL_STATUS"},
      {101, u"GENERIC_INITIALIZATION_FAILURE"},
      {113, u"UNABLE_TO_EXTRACT_SETUP_BL"},
      {115, u"UNABLE_TO_EXTRACT_SETUP_EXE"},
      {124, u"RUN_SETUP_FAILED_COULD_NOT_CREATE_PROCESS"},
      {2, u"UNKNOWN EXIT CODE (Exit Code: 2)"},
      {30, u"UNKNOWN EXIT CODE (Exit Code: 30)"},
      {67, u"UNKNOWN EXIT CODE (Exit Code: 67)"},
      {114, u"UNKNOWN EXIT CODE (Exit Code: 114)"},
      {125, u"UNKNOWN EXIT CODE (Exit Code: 125)"},
      {3221225477u, u"UNKNOWN EXIT CODE (Exit Code: 3221225477)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    InstallOutcome outcome(OutcomeKind::kInstallError, c.code);
    EXPECT_EQ(outcome.ExitCodeText(), c.expected);
  }
}

// The table holds exactly 67 names: every other code below 200 takes the fallback form.
TEST(ReportOutcomeTest, ExitCodeTableHoldsSixtySevenNames) {
  int named = 0;
  for (uint32_t code = 0; code < 200; ++code) {
    InstallOutcome outcome(OutcomeKind::kInstallError, code);
    if (outcome.ExitCodeText().rfind(u"UNKNOWN EXIT CODE", 0) != 0) ++named;
  }
  EXPECT_EQ(named, 67);
}

TEST(ReportOutcomeTest, LastErrorTextTrimsTheMessageAndAppendsTheCode) {
  fake::FakeSystem system;
  system.messages[87] = u" \t\x3000The parameter is incorrect.\r\n\x00A0 ";
  system.messages[1234] = std::u16string(256, u'x');  // longer than 255 characters
  struct Case {
    uint32_t lastError;
    std::u16string expected;
  };
  const Case cases[] = {
      {0, u""},
      {5, u"Access is denied. (0x5)"},
      {12007, u"The server name or address could not be resolved (0x2EE7)"},
      {87, u"The parameter is incorrect. (0x57)"},
      {4242, u"Error (0x13D) while retrieving error. (0x1092)"},
      {1234, u"Error (0x7A) while retrieving error. (0x4D2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastError);
    InstallOutcome outcome(OutcomeKind::kNetworkError, 0, {}, c.lastError);
    EXPECT_EQ(outcome.LastErrorText(system), c.expected);
  }
}

}  // namespace
}  // namespace velmo
