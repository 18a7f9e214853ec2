// What only the POSIX files back-end does: private modes, creation that follows no link, listing
// that enters no link, and TMPDIR. What every back-end does is in the files contract suite.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "install_integration.h"
#include "util/text.h"

namespace velmo::install_test {
namespace {

namespace fs = std::filesystem;

std::u16string U(const std::string& path) { return Utf8ToUtf16(path); }

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class InstallFilesTest : public testing::Test {
 protected:
  TempDir temp;
  std::unique_ptr<platform::FileSystem> files = posix::MakeFileSystem(posix::PosixSettings{});
};

TEST_F(InstallFilesTest, TheAttemptFolderIsPrivateAndNew) {
  const std::string folder = temp.path() + "/{GUID}";
  ASSERT_TRUE(files->CreateDirectory(U(folder)));
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(files->CreateDirectory(U(folder)));
  EXPECT_EQ(files->GetPathKind(U(folder)), platform::PathKind::kDirectory);
}

TEST_F(InstallFilesTest, TheInstallerFileIsCreatedExclusivelyAndNeverThroughALink) {
  const std::string existing = temp.path() + "/existing.exe";
  WriteText(existing, "old");
  EXPECT_EQ(files->CreateFile(U(existing)), nullptr);
  EXPECT_EQ(ReadText(existing), "old");

  // A planted link, dangling or not, is not followed: its target is neither made nor changed.
  const std::string target = temp.path() + "/target";
  ::symlink(target.c_str(), (temp.path() + "/link.exe").c_str());
  EXPECT_EQ(files->CreateFile(U(temp.path() + "/link.exe")), nullptr);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(files->GetPathKind(U(temp.path() + "/link.exe")), platform::PathKind::kLink);
}

TEST_F(InstallFilesTest, WritesOfEverySizeArriveInOrder) {
  const std::string path = temp.path() + "/velmo_install.exe";
  std::string expected;
  {
    auto file = files->CreateFile(U(path));
    ASSERT_NE(file, nullptr);
    // Small writes, one larger than the buffer, and small ones again; the last ones are only
    // flushed when the file object goes, without Close.
    for (size_t size : {size_t{1}, size_t{2048}, size_t{3} << 20, size_t{700}, size_t{2048}}) {
      std::string piece(size, '\0');
      for (size_t i = 0; i < size; ++i) piece[i] = static_cast<char>((expected.size() + i) % 251);
      file->Write(reinterpret_cast<const uint8_t*>(piece.data()), static_cast<uint32_t>(size));
      expected += piece;
    }
  }
  EXPECT_EQ(ReadText(path), expected);
  uint64_t size = 0;
  ASSERT_TRUE(files->GetFileSize(U(path), &size));
  EXPECT_EQ(size, expected.size());
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Listing opens the folder without following a link, so a folder swapped for a link after
// DeletePath looked at it is not entered.
TEST_F(InstallFilesTest, ListingNeverEntersALink) {
  fs::create_directories(temp.path() + "/d/sub");
  ::symlink((temp.path() + "/d").c_str(), (temp.path() + "/l").c_str());
  EXPECT_TRUE(files->ListDirectory(U(temp.path() + "/l")).empty());
  EXPECT_EQ(files->ListDirectory(U(temp.path() + "/d")).size(), 1u);
}

TEST_F(InstallFilesTest, TheTemporaryFolderComesFromTmpdirWithASeparator) {
  const char* previous = std::getenv("TMPDIR");
  const std::string saved = previous == nullptr ? std::string() : previous;
  std::u16string path;
  ::setenv("TMPDIR", temp.path().c_str(), 1);
  ASSERT_TRUE(files->GetTempPath(&path));
  EXPECT_EQ(path, U(temp.path() + "/"));
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(files->GetTempPath(&path));
  EXPECT_EQ(path, u"/tmp/");
  if (!saved.empty()) ::setenv("TMPDIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace velmo::install_test
