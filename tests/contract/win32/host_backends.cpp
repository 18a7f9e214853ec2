// The Win32 back-ends under the contract suites. The registry suite runs against the system
// registry, so HKEY_LOCAL_MACHINE and HKEY_USERS are redirected to a fresh scratch key of the
// current user for each test: every test starts from empty roots and the machine's keys are
// never touched. The redirect is per process, so one test at a time may hold it (gtest runs a
// program's tests one after the other).
#include "host_backends.h"

#include <cwchar>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32/win32_platform.h"
#include "platform/win32/windows_support.h"
#include "platform/win_codes.h"
#include "under_wine.h"

namespace velmo::contract {
namespace {

using win32::FromWide;
using win32::UniqueKey;
using win32::Wide;
using win32::test::UnderWine;

constexpr UINT kWesternPage = 1252;

class Win32Backend : public RegistryBackend {
 public:
  // False, with the failure reported, when the scratch roots cannot be made or put in place;
  // the tests must not run then, or they would write to the machine's registry.
  bool Redirect() {
    GUID guid{};
    wchar_t name[64] = {};
    if (::CoCreateGuid(&guid) != S_OK || ::StringFromGUID2(guid, name, 64) == 0) {
      ADD_FAILURE() << "no GUID for the scratch key";
      return false;
    }
    scratch_ = u"Software\\VelmoContract\\" + FromWide(name);
    return Place(HKEY_LOCAL_MACHINE, u"\\Machine", &machine_) &&
           Place(HKEY_USERS, u"\\Users", &users_);
  }

  ~Win32Backend() override {
    ::RegOverridePredefKey(HKEY_USERS, nullptr);
    ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    for (HKEY key : {machine_, users_}) {
      if (key != nullptr) ::RegCloseKey(key);
    }
    if (!scratch_.empty()) {
      ::RegDeleteTreeW(HKEY_CURRENT_USER, Wide(scratch_));
      // The parent goes too once no other test program is using it.
      ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\VelmoContract");
    }
  }

  platform::Registry& registry() override { return *registry_; }

  // As loading a profile would: the hive appears as a key under HKEY_USERS.
  void AddUserHive(const std::u16string& name) override {
    UniqueKey hive;
    ASSERT_EQ(::RegCreateKeyExW(users_, Wide(name), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, hive.receive(), nullptr),
              ERROR_SUCCESS);
  }

  std::string SkipReason(RegistryCheck check) const override {
    switch (check) {
      case RegistryCheck::kUsersRootRefusesNewKeys:
        return "HKEY_USERS is redirected to an ordinary scratch key for isolation, and such a key "
               "accepts new subkeys; the refusal belongs to the real root";
      case RegistryCheck::kSubkeysSortUpperCased:
        if (UnderWine()) {
          return "Wine's registry orders subkeys by their lower-cased names, so '_' (0x5F) comes "
                 "before the letters; Windows compares them upper-cased";
        }
        return {};
    }
    return {};
  }

 private:
  // Makes the scratch key `leaf` and redirects `root` to it.
  bool Place(HKEY root, const std::u16string& leaf, HKEY* key) {
    LSTATUS status =
        ::RegCreateKeyExW(HKEY_CURRENT_USER, Wide(scratch_ + leaf), 0, nullptr,
                          REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key, nullptr);
    if (status == ERROR_SUCCESS) status = ::RegOverridePredefKey(root, *key);
    if (status != ERROR_SUCCESS) {
      ADD_FAILURE() << "a root could not be redirected to its scratch key: error " << status;
      return false;
    }
    return true;
  }

  std::u16string scratch_;
  HKEY machine_ = nullptr;
  HKEY users_ = nullptr;
  std::unique_ptr<platform::Registry> registry_ = win32::MakeRegistry();
};

// The ANSI page of the process and of this thread's locale.
UINT ThreadAnsiPage() {
  wchar_t page[8] = {};
  if (::GetLocaleInfoW(::GetThreadLocale(), LOCALE_IDEFAULTANSICODEPAGE, page, 8) == 0) return 0;
  return static_cast<UINT>(std::wcstoul(page, nullptr, 10));
}

// Western European (1252), the ANSI page of English and most Western systems, and Wine's.
CodePageExpectations AnsiPage() {
  CodePageExpectations expected{
      // No best fit: the fullwidth quote and backslash have no counterpart here.
      .toAnsi = {{u"caf\xE9 \xFF", "caf\xE9 \xFF"},
                 {u"\x20AC 5", "\x80 5"},
                 {u"\xFF02\xFF3C", "??"}},
      .fromAnsi = {{"caf\xE9", u"caf\xE9"}, {"x\x80y\xFF", u"x\x20ACy\xFF"}}};
  if (::GetACP() != kWesternPage || ThreadAnsiPage() != kWesternPage) {
    expected.skip = "the cases are those of code page 1252; here the ANSI page is " +
                    std::to_string(::GetACP()) + " and the thread's " +
                    std::to_string(ThreadAnsiPage());
  }
  return expected;
}

}  // namespace

HostRegistry HostRegistryBackend() {
  return {"Win32", []() -> std::unique_ptr<RegistryBackend> {
            auto backend = std::make_unique<Win32Backend>();
            if (!backend->Redirect()) return nullptr;
            return backend;
          }};
}

HostSystem HostSystemBackend() {
  return {"win32", [] { return win32::MakeSystemInfo(); }};
}

HostCodePages HostCodePageBackend() {
  return {"win32", [] { return win32::MakeCodePages(); }, AnsiPage};
}

}  // namespace velmo::contract
