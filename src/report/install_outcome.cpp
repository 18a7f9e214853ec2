#include "report/install_outcome.h"

#include <algorithm>
#include <iterator>

#include "util/text.h"

namespace velmo {

namespace {

// The buffer the system message lookup fills, in UTF-16 characters.
constexpr uint32_t kMessageCapacity = 256;

struct ExitCodeName {
  uint32_t code;
  const char16_t* name;
};

// The installer's exit codes, in ascending order; the numbers are fixed by the installer.
constexpr ExitCodeName kExitCodeNames[] = {
    {0, u"SUCCESS_EXIT_CODE"},
    {1, u"GENERIC_ERROR"},
    {3, u"EXISTING_VERSION_LAUNCHED"},
    {4, u"HIGHER_VERSION_EXISTS"},
    {5, u"USER_LEVEL_INSTALL_EXISTS"},
    {6, u"SYSTEM_LEVEL_INSTALL_EXISTS"},
    {7, u"INSTALL_FAILED"},
    {8, u"SETUP_PATCH_FAILED"},
    {9, u"OS_NOT_SUPPORTED"},
    {10, u"OS_ERROR"},
    {11, u"TEMP_DIR_FAILED"},
    {12, u"UNCOMPRESSION_FAILED"},
    {13, u"INVALID_ARCHIVE"},
    {14, u"INSUFFICIENT_RIGHTS"},
    {15, u"VELMO_NOT_INSTALLED"},
    {16, u"VELMO_RUNNING"},
    {17, u"UNINSTALL_CONFIRMED"},
    {18, u"UNINSTALL_DELETE_PROFILE"},
    {19, u"UNINSTALL_SUCCESSFUL"},
    {20, u"UNINSTALL_FAILED"},
    {21, u"UNINSTALL_CANCELLED"},
    {22, u"UNKNOWN_STATUS"},
    {23, u"RENAME_SUCCESSFUL"},
    {24, u"RENAME_FAILED"},
    {25, u"EULA_REJECTED"},
    {26, u"EULA_ACCEPTED"},
    {27, u"EULA_ACCEPTED_OPT_IN"},
    {28, u"INSTALL_DIR_IN_USE"},
    {29, u"UNINSTALL_REQUIRES_REBOOT"},
    {31, u"SAME_VERSION_REPAIR_FAILED"},
    {32, u"REENTRY_SYS_UPDATE"},
    {33, u"SXS_OPTION_NOT_SUPPORTED"},
    {42, u"APPLY_DIFF_PATCH_FAILED"},
    {47, u"INVALID_STATE_FOR_OPTION"},
    {49, u"PATCH_INVALID_ARGUMENTS"},
    {50, u"DIFF_PATCH_SOURCE_MISSING"},
    {53, u"UNSUPPORTED_OPTION"},
    {54, u"CPU_NOT_SUPPORTED"},
    {55, u"REENABLE_UPDATES_SUCCEEDED"},
    {56, u"REENABLE_UPDATES_FAILED"},
    {57, u"UNPACKING_FAILED"},
    {60, u"SETUP_SINGLETON_ACQUISITION_FAILED"},
    {61, u"SETUP_SINGLETON_RELEASED"},
    {62, u"DELETE_OLD_VERSIONS_SUCCESS"},
    {63, u"DELETE_OLD_VERSIONS_TOO_MANY_ATTEMPTS"},
    {64, u"STORE_DMTOKEN_FAILED"},
    {65, u"STORE_DMTOKEN_SUCCESS"},
    {66, u"MAX_INSTALL_STATUS"},
    {101, u"GENERIC_INITIALIZATION_FAILURE"},
    {105, u"COMMAND_STRING_OVERFLOW"},
    {107, u"WAIT_FOR_PROCESS_FAILED"},
    {108, u"PATH_STRING_OVERFLOW"},
    {109, u"UNABLE_TO_GET_WORK_DIRECTORY"},
    {110, u"UNABLE_TO_FIND_REGISTRY_KEY"},
    {111, u"PATCH_NOT_FOR_INSTALLED_VERSION"},
    {112, u"UNABLE_TO_EXTRACT_VELMO_ARCHIVE"},
    {113, u"UNABLE_TO_EXTRACT_SETUP_BL"},
    {115, u"UNABLE_TO_EXTRACT_SETUP_EXE"},
    {116, u"UNABLE_TO_EXTRACT_SETUP"},
    {117, u"UNABLE_TO_SET_DIRECTORY_ACL"},
    {118, u"INVALID_OPTION"},
    {119, u"SETUP_PATCH_FAILED_FILE_NOT_FOUND"},
    {120, u"SETUP_PATCH_FAILED_PATH_NOT_FOUND"},
    {121, u"SETUP_PATCH_FAILED_COULD_NOT_CREATE_PROCESS"},
    {122, u"RUN_SETUP_FAILED_FILE_NOT_FOUND"},
    {123, u"RUN_SETUP_FAILED_PATH_NOT_FOUND"},
    {124, u"RUN_SETUP_FAILED_COULD_NOT_CREATE_PROCESS"},
};
static_assert(std::size(kExitCodeNames) == 67);

// The white space of the Windows wide-character classification (Unicode White_Space).
bool IsWideSpace(char16_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::u16string HexInParentheses(uint32_t value) { return u"(0x" + HexUpperText(value) + u")"; }

}  // namespace

std::u16string InstallOutcome::ErrorCodeText() const {
  switch (kind) {
    case static_cast<int32_t>(OutcomeKind::kSuccess):
      return u"Installation has been succeeded.";
    case static_cast<int32_t>(OutcomeKind::kNetworkError):
      return u"Check Network Connection...";
    case static_cast<int32_t>(OutcomeKind::kTempPathError):
      return u"Failed to get temporary directory path for installation.";
    case static_cast<int32_t>(OutcomeKind::kTempDirError):
      return u"Failed to create temporary directory for installation.";
    case static_cast<int32_t>(OutcomeKind::kTempFileError):
      return u"Failed to create temporary file for TAVRIX Velmo installer binary file.";
    case static_cast<int32_t>(OutcomeKind::kDownloadError):
      return u"Failed to download TAVRIX Velmo installer binary file.";
    case static_cast<int32_t>(OutcomeKind::kVerifyError):
      return u"Failed to verify TAVRIX certificate. (" + detail + u")";
    case static_cast<int32_t>(OutcomeKind::kInstallError):
      return u"Failed to install TAVRIX Velmo.";
    case static_cast<int32_t>(OutcomeKind::kCheckError):
      return u"Failed to check update.";
    default:
      return {};
  }
}

std::u16string InstallOutcome::ExitCodeText() const {
  const auto* end = std::end(kExitCodeNames);
  const auto* found =
      std::lower_bound(std::begin(kExitCodeNames), end, exitCode,
                       [](const ExitCodeName& entry, uint32_t code) { return entry.code < code; });
  if (found != end && found->code == exitCode) return found->name;
  return u"UNKNOWN EXIT CODE (Exit Code: " + DecimalText(uint64_t{exitCode}) + u")";
}

std::u16string InstallOutcome::LastErrorText(platform::SystemInfo& system) const {
  if (lastError == 0) return {};
  const platform::SystemMessage message = system.FormatSystemMessage(lastError, kMessageCapacity);
  if (message.length == 0) {
    return u"Error " + HexInParentheses(message.error) + u" while retrieving error. " +
           HexInParentheses(lastError);
  }
  std::u16string_view text(message.text);
  text = text.substr(0, std::min<size_t>(message.length, text.size()));
  while (!text.empty() && IsWideSpace(text.back())) text.remove_suffix(1);
  while (!text.empty() && IsWideSpace(text.front())) text.remove_prefix(1);
  return std::u16string(text) + u" " + HexInParentheses(lastError);
}

}  // namespace velmo
