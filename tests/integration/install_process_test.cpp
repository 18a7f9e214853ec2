// What only the POSIX installer launcher does, with this test binary re-run as its own child
// standing in for the installer. What every launcher and thread factory does is in the process
// contract suite.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "install_integration.h"
#include "platform/posix/posix_platform.h"
#include "util/text.h"

namespace velmo::install_test {
namespace {

std::string ReadLink(const char* path) {
  char target[4096];
  const ssize_t size = ::readlink(path, target, sizeof target);
  return size < 0 ? std::string() : std::string(target, static_cast<size_t>(size));
}

// In the child (VELMO_INSTALL_CHILD_RECORD set): append one line describing this run to the
// record file, then end as the exit plan for this run says. The plan is a comma-separated list,
// one entry per run: a number, or "signal" to end by SIGTERM.
int RunAsChildWhenAsked() {
  const char* record = std::getenv("VELMO_INSTALL_CHILD_RECORD");
  if (record == nullptr) return 0;
  std::ifstream previous(record);
  size_t run = 0;
  for (std::string line; std::getline(previous, line);) ++run;

  std::ifstream commandLine("/proc/self/cmdline");
  std::string raw((std::istreambuf_iterator<char>(commandLine)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::stringstream split(raw);
  for (std::string argument; std::getline(split, argument, '\0');) arguments.push_back(argument);

  std::string line = "cwd=" + ReadLink("/proc/self/cwd") + " in=" + ReadLink("/proc/self/fd/0") +
                     " out=" + ReadLink("/proc/self/fd/1") + " argv=";
  for (size_t i = 1; i < arguments.size(); ++i) line += (i > 1 ? "|" : "") + arguments[i];
  const char* sizeOf = std::getenv("VELMO_INSTALL_CHILD_SIZE_OF");
  if (sizeOf != nullptr && arguments.size() > 1) {
    struct stat info {};
    const bool found = ::stat(arguments[1].c_str(), &info) == 0;
    line += " size=" + (found ? std::to_string(info.st_size) : std::string("none"));
  }
  std::ofstream(record, std::ios::app) << line << "\n";

  if (const char* sleepMs = std::getenv("VELMO_INSTALL_CHILD_SLEEP_MS")) {
    ::usleep(static_cast<useconds_t>(std::atoi(sleepMs)) * 1000);
  }
  std::string plan =
      std::getenv("VELMO_INSTALL_CHILD_EXITS") ? std::getenv("VELMO_INSTALL_CHILD_EXITS") : "0";
  std::stringstream entries(plan);
  std::string entry = "0";
  for (size_t i = 0; i <= run && std::getline(entries, entry, ',');) ++i;
  if (entry == "signal") ::raise(SIGTERM);
  ::_exit(std::atoi(entry.c_str()));
}

[[maybe_unused]] const int kChild = RunAsChildWhenAsked();

std::vector<std::string> RecordLines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

class InstallProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    self_ = ReadLink("/proc/self/exe");
    record_ = folder_.path() + "/record.txt";
    work_ = folder_.path() + "/work dir";
    ASSERT_EQ(::mkdir(work_.c_str(), 0700), 0);
    ::setenv("VELMO_INSTALL_CHILD_RECORD", record_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VELMO_INSTALL_CHILD_RECORD");
    ::unsetenv("VELMO_INSTALL_CHILD_EXITS");
  }

  TempDir folder_;
  std::string self_;
  std::string record_;
  std::string work_;
};

// A process ended by a signal has no exit code; it reads as 128 + the signal, never 0.
TEST_F(InstallProcessTest, AnEndBySignalGivesTheShellsCode) {
  ::setenv("VELMO_INSTALL_CHILD_EXITS", "signal", 1);
  auto launcher = posix::MakeProcessLauncher(posix::PosixSettings{});
  uint32_t exitCode = 0;
  ASSERT_TRUE(launcher->RunAndWait(Utf8ToUtf16(self_), u"--update", Utf8ToUtf16(work_), &exitCode));
  EXPECT_EQ(exitCode, 128u + SIGTERM);
}

TEST_F(InstallProcessTest, SplitsTheCommandLineAtBlanksAndRunsInTheFolderWithoutInput) {
  auto launcher = posix::MakeProcessLauncher(posix::PosixSettings{});
  uint32_t exitCode = 1;
  ASSERT_TRUE(launcher->RunAndWait(Utf8ToUtf16(self_),
                                   u"--update --verbose-logging  --system-level $(id) ;x",
                                   Utf8ToUtf16(work_), &exitCode));
  EXPECT_EQ(exitCode, 0u);
  EXPECT_EQ(RecordLines(record_),
            std::vector<std::string>{"cwd=" + work_ +
                                     " in=/dev/null out=/dev/null argv=--update|--verbose-logging|"
                                     "--system-level|$(id)|;x"});
}

TEST_F(InstallProcessTest, PutsTheLauncherInFrontOfTheInstaller) {
  posix::PosixSettings settings;
  settings.installerLauncher = self_;
  auto launcher = posix::MakeProcessLauncher(settings);
  uint32_t exitCode = 1;
  ASSERT_TRUE(launcher->RunAndWait(u"/nowhere/velmo_install.exe", u"--update --zurevi-canary",
                                   Utf8ToUtf16(work_), &exitCode));
  EXPECT_EQ(exitCode, 0u);
  const std::vector<std::string> lines = RecordLines(record_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("argv=/nowhere/velmo_install.exe|--update|--zurevi-canary"),
            std::string::npos)
      << lines[0];
}

// Not part of the launcher contract: Wine's ShellExecuteExW still starts a program whose working
// folder is gone. Here the start fails.
TEST_F(InstallProcessTest, AWorkingFolderThatIsGoneStopsTheStart) {
  auto launcher = posix::MakeProcessLauncher(posix::PosixSettings{});
  uint32_t exitCode = 77;
  EXPECT_FALSE(launcher->RunAndWait(Utf8ToUtf16(self_), u"--update",
                                    Utf8ToUtf16(folder_.path() + "/gone"), &exitCode));
  EXPECT_TRUE(RecordLines(record_).empty());
}

}  // namespace
}  // namespace velmo::install_test
