// The POSIX files back-end and DeletePath on a real file system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "install/delete_path.h"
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

TEST_F(InstallFilesTest, DeletePathRemovesALinkAndLeavesWhatItPointsTo) {
  const std::string outside = temp.path() + "/outside";
  const std::string attempt = temp.path() + "/attempt";
  fs::create_directories(outside + "/deep");
  WriteText(outside + "/keep.txt", "keep");
  WriteText(outside + "/deep/also.txt", "also");
  fs::create_directories(attempt + "/sub");
  WriteText(attempt + "/velmo_install.exe", "x");
  WriteText(attempt + "/sub/log.txt", "y");
  fs::create_directory_symlink(outside, attempt + "/to-folder");
  fs::create_directory_symlink(outside, attempt + "/sub/nested-link");
  fs::create_symlink(outside + "/keep.txt", attempt + "/to-file");
  fs::create_symlink(temp.path() + "/nothing", attempt + "/dangling");

  DeletePath(*files, U(attempt));

  EXPECT_FALSE(fs::exists(fs::symlink_status(attempt)));
  EXPECT_EQ(ReadText(outside + "/keep.txt"), "keep");
  EXPECT_EQ(ReadText(outside + "/deep/also.txt"), "also");
}

TEST_F(InstallFilesTest, DeletePathOnAFileAndOnNothing) {
  const std::string file = temp.path() + "/single";
  WriteText(file, "z");
  DeletePath(*files, U(file));
  EXPECT_FALSE(fs::exists(file));
  DeletePath(*files, U(temp.path() + "/missing"));  // nothing to do, nothing fails
  EXPECT_TRUE(fs::exists(temp.path()));
}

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

TEST_F(InstallFilesTest, ListsAFolderWithoutDotsAndTellsKindsApart) {
  fs::create_directories(temp.path() + "/d/sub");
  WriteText(temp.path() + "/d/f", "1");
  ::symlink("/", (temp.path() + "/d/l").c_str());
  std::vector<std::u16string> entries = files->ListDirectory(U(temp.path() + "/d/"));
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::u16string>{U(temp.path() + "/d/f"), U(temp.path() + "/d/l"),
                                                  U(temp.path() + "/d/sub")}));
  EXPECT_EQ(files->GetPathKind(U(temp.path() + "/d/f")), platform::PathKind::kFile);
  EXPECT_EQ(files->GetPathKind(U(temp.path() + "/d/l")), platform::PathKind::kLink);
  EXPECT_EQ(files->GetPathKind(U(temp.path() + "/d/none")), platform::PathKind::kNone);
  EXPECT_TRUE(files->ListDirectory(U(temp.path() + "/d/l")).empty());  // links are not listed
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
