// The file system behaves the same on every back-end where the install worker depends on it: the
// temporary folder it builds the attempt folder in, a folder that is new or refused, the
// installer file arriving whole, listing and telling entries apart, and removal of the attempt
// folder (DeletePath) that never leaves what a link points to.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "host_files.h"
#include "install/delete_path.h"
#include "platform/fake/files.h"

namespace velmo {
namespace {

using contract::FilesBackend;
using contract::HostFiles;
using contract::LinkTarget;
using platform::PathKind;

class FakeFilesBackend : public FilesBackend {
 public:
  FakeFilesBackend() { files_.AddDirectory(kScratch); }
  platform::FileSystem& files() override { return files_; }
  std::u16string Scratch() override { return kScratch; }
  std::optional<std::string> Content(const std::u16string& path) override {
    if (files_.GetPathKind(path) != PathKind::kFile) return std::nullopt;
    return files_.Content(path);
  }
  std::string MakeLink(const std::u16string&, const std::u16string&, LinkTarget) override {
    return "the in-memory file system has no links";
  }

 private:
  static constexpr char16_t kScratch[] = u"C:\\Scratch";
  fake::FakeFileSystem files_;
};

std::unique_ptr<FilesBackend> MakeFakeBackend() { return std::make_unique<FakeFilesBackend>(); }

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// The steps both fixtures take through the interface under test.
class FilesSteps {
 protected:
  platform::FileSystem& files() { return backend_->files(); }
  PathKind Kind(const std::u16string& path) { return files().GetPathKind(path); }
  std::u16string In(const std::u16string& folder, const std::u16string& name) {
    return folder + files().PathSeparator() + name;
  }

  // Made through the interface, as the install worker makes the installer file.
  void Write(const std::u16string& path, const std::string& text) {
    auto file = files().CreateFile(path);
    ASSERT_NE(file, nullptr) << Narrow(path);
    file->Write(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    EXPECT_TRUE(file->Close());
  }

  std::unique_ptr<FilesBackend> backend_;
};

class FilesContract : public FilesSteps, public testing::TestWithParam<HostFiles> {
 protected:
  void SetUp() override {
    backend_ = GetParam().make();
    ASSERT_NE(backend_, nullptr);
  }

  // A folder with a file, an empty folder and a folder two levels deep.
  void MakeTree(const std::u16string& folder) {
    ASSERT_TRUE(files().CreateDirectory(folder));
    Write(In(folder, u"velmo_install.exe"), "installer");
    ASSERT_TRUE(files().CreateDirectory(In(folder, u"empty")));
    ASSERT_TRUE(files().CreateDirectory(In(folder, u"sub")));
    ASSERT_TRUE(files().CreateDirectory(In(In(folder, u"sub"), u"deeper")));
    Write(In(In(In(folder, u"sub"), u"deeper"), u"log.txt"), "log");
  }
};

TEST_P(FilesContract, TheTemporaryFolderEndsWithTheSeparatorAndTakesTheAttemptFolder) {
  std::u16string temp;
  ASSERT_TRUE(files().GetTempPath(&temp));
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(temp.back(), files().PathSeparator());

  // The attempt folder's path is the temporary path and a name, with nothing put between them.
  std::u16string folder = temp + u"velmo-contract-";
  for (const char digit : std::to_string(std::random_device()())) folder.push_back(digit);
  ASSERT_TRUE(files().CreateDirectory(folder)) << Narrow(folder);
  EXPECT_EQ(Kind(folder), PathKind::kDirectory);
  files().RemoveDirectory(folder);
  EXPECT_EQ(Kind(folder), PathKind::kNone);
}

TEST_P(FilesContract, AFolderIsCreatedOnlyWhereNothingIs) {
  enum class Present { kNothing, kFolder, kFile };
  const struct {
    const char16_t* name;
    Present present;
    bool created;
    PathKind after;
  } cases[] = {
      {u"new", Present::kNothing, true, PathKind::kDirectory},
      {u"existing-folder", Present::kFolder, false, PathKind::kDirectory},
      {u"existing-file", Present::kFile, false, PathKind::kFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.name));
    const std::u16string path = In(backend_->Scratch(), c.name);
    if (c.present == Present::kFolder) {
      ASSERT_TRUE(files().CreateDirectory(path));
    }
    if (c.present == Present::kFile) Write(path, "kept");
    EXPECT_EQ(files().CreateDirectory(path), c.created);
    EXPECT_EQ(Kind(path), c.after);
    if (c.present == Present::kFile) {
      EXPECT_EQ(backend_->Content(path), "kept");
    }
  }
  // Only one folder at a time: one whose parent is missing is not made.
  const std::u16string orphan = In(In(backend_->Scratch(), u"missing"), u"attempt");
  EXPECT_FALSE(files().CreateDirectory(orphan));
  EXPECT_EQ(Kind(orphan), PathKind::kNone);
}

// The download writes what each read gives; the back-ends buffer (64 KiB, 1 MiB), so the pieces
// fall on both sides of every buffer's end.
TEST_P(FilesContract, TheInstallerFileWrittenInPiecesArrivesWholeAndInOrder) {
  constexpr uint32_t kKiB = 1024;
  constexpr uint32_t kMiB = 1024 * kKiB;
  const struct {
    const char16_t* name;
    std::vector<uint32_t> pieces;
  } cases[] = {
      {u"empty", {}},
      {u"one-byte", {1}},
      {u"download-reads", {2048, 2048, 2048, 1000}},
      {u"every-size",
       {1, 2048, 64 * kKiB - 1, 1, 64 * kKiB, 64 * kKiB + 1, kMiB - 3, kMiB, kMiB + 1, 3 * kMiB,
        700, 2048}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.name));
    const std::u16string path = In(backend_->Scratch(), c.name);
    std::string expected;
    auto file = files().CreateFile(path);
    ASSERT_NE(file, nullptr);
    for (const uint32_t size : c.pieces) {
      std::string piece(size, '\0');
      // A period prime to every size, so that a piece out of place changes the content.
      for (uint32_t i = 0; i < size; ++i) piece[i] = static_cast<char>((expected.size() + i) % 251);
      file->Write(reinterpret_cast<const uint8_t*>(piece.data()), size);
      expected += piece;
    }
    EXPECT_TRUE(file->Close());
    file.reset();

    uint64_t size = 0;
    ASSERT_TRUE(files().GetFileSize(path, &size));
    EXPECT_EQ(size, expected.size());
    const std::optional<std::string> content = backend_->Content(path);
    ASSERT_TRUE(content.has_value());
    ASSERT_EQ(content->size(), expected.size());
    const auto difference = std::mismatch(content->begin(), content->end(), expected.begin());
    EXPECT_TRUE(difference.first == content->end())
        << "first difference at byte " << (difference.first - content->begin());
  }
}

TEST_P(FilesContract, TheInstallerFileIsOnlyEverNew) {
  const std::u16string existing = In(backend_->Scratch(), u"velmo_install.exe");
  Write(existing, "first");
  EXPECT_EQ(files().CreateFile(existing), nullptr);
  EXPECT_EQ(backend_->Content(existing), "first");

  const std::u16string folder = In(backend_->Scratch(), u"folder.exe");
  ASSERT_TRUE(files().CreateDirectory(folder));
  EXPECT_EQ(files().CreateFile(folder), nullptr);
  EXPECT_EQ(Kind(folder), PathKind::kDirectory);

  const std::u16string homeless = In(In(backend_->Scratch(), u"missing"), u"velmo_install.exe");
  EXPECT_EQ(files().CreateFile(homeless), nullptr);
  EXPECT_EQ(Kind(homeless), PathKind::kNone);

  uint64_t size = 0;
  EXPECT_FALSE(files().GetFileSize(homeless, &size));
}

TEST_P(FilesContract, ListsAFolderWithoutDotsAndTellsFilesFromFolders) {
  const std::u16string folder = backend_->Scratch();
  const std::u16string file = In(folder, u"a.txt");
  const std::u16string sub = In(folder, u"sub");
  Write(file, "a");
  ASSERT_TRUE(files().CreateDirectory(sub));
  Write(In(sub, u"b"), "b");

  // The order of a listing is the system's own.
  for (const std::u16string& given : {folder, folder + files().PathSeparator()}) {
    SCOPED_TRACE(Narrow(given));
    std::vector<std::u16string> entries = files().ListDirectory(given);
    std::sort(entries.begin(), entries.end());
    std::vector<std::u16string> expected{file, sub};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);
  }
  EXPECT_EQ(Kind(file), PathKind::kFile);
  EXPECT_EQ(Kind(sub), PathKind::kDirectory);
  EXPECT_EQ(Kind(In(folder, u"none")), PathKind::kNone);
  EXPECT_TRUE(files().ListDirectory(In(folder, u"none")).empty());
  EXPECT_TRUE(files().ListDirectory(file).empty());
}

// DeletePath relies on a folder that still holds something staying where it is.
TEST_P(FilesContract, AFolderGoesOnlyOnceEmpty) {
  const std::u16string sub = In(backend_->Scratch(), u"sub");
  const std::u16string inside = In(sub, u"b");
  ASSERT_TRUE(files().CreateDirectory(sub));
  Write(inside, "b");

  files().RemoveDirectory(sub);
  EXPECT_EQ(Kind(sub), PathKind::kDirectory);
  EXPECT_EQ(backend_->Content(inside), "b");

  files().DeleteFile(In(sub, u"none"));  // nothing there: nothing happens
  files().DeleteFile(inside);
  EXPECT_EQ(Kind(inside), PathKind::kNone);
  files().RemoveDirectory(sub);
  EXPECT_EQ(Kind(sub), PathKind::kNone);
}

TEST_P(FilesContract, DeletePathRemovesAFileATreeOrNothing) {
  enum class Shape { kNothing, kFile, kTree };
  const struct {
    const char16_t* name;
    Shape shape;
  } cases[] = {{u"nothing", Shape::kNothing}, {u"file", Shape::kFile}, {u"tree", Shape::kTree}};
  const std::u16string neighbour = In(backend_->Scratch(), u"neighbour");
  Write(neighbour, "stays");
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.name));
    const std::u16string path = In(backend_->Scratch(), c.name);
    if (c.shape == Shape::kFile) Write(path, "single");
    if (c.shape == Shape::kTree) MakeTree(path);
    DeletePath(files(), path);
    EXPECT_EQ(Kind(path), PathKind::kNone);
    EXPECT_EQ(backend_->Content(neighbour), "stays");
  }
  EXPECT_EQ(Kind(backend_->Scratch()), PathKind::kDirectory);
}

INSTANTIATE_TEST_SUITE_P(Backends, FilesContract,
                         testing::Values(HostFiles{"Fake", MakeFakeBackend},
                                         contract::HostFilesBackend()),
                         [](const testing::TestParamInfo<HostFiles>& param) {
                           return std::string(param.param.name);
                         });

// Links are the host's only: the in-memory fake has none, so it has nothing to show here.
struct LinkCase {
  const char* name;
  LinkTarget kind;
  bool dangling;  // points to nothing
  bool nested;    // one level down in the attempt folder
};
void PrintTo(const LinkCase& link, std::ostream* out) { *out << link.name; }

class FilesLinkContract : public FilesSteps, public testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    backend_ = contract::HostFilesBackend().make();
    ASSERT_NE(backend_, nullptr);
  }
};

TEST_P(FilesLinkContract, DeletePathRemovesTheLinkNotWhatItPointsTo) {
  const LinkCase& c = GetParam();
  const std::u16string outside = In(backend_->Scratch(), u"outside");
  ASSERT_TRUE(files().CreateDirectory(outside));
  ASSERT_TRUE(files().CreateDirectory(In(outside, u"deep")));
  Write(In(outside, u"keep.txt"), "keep");
  Write(In(In(outside, u"deep"), u"also.txt"), "also");

  const std::u16string attempt = In(backend_->Scratch(), u"attempt");
  ASSERT_TRUE(files().CreateDirectory(attempt));
  ASSERT_TRUE(files().CreateDirectory(In(attempt, u"sub")));
  Write(In(attempt, u"velmo_install.exe"), "installer");

  std::u16string target = c.kind == LinkTarget::kFolder ? outside : In(outside, u"keep.txt");
  if (c.dangling) target = In(backend_->Scratch(), u"nothing");
  const std::u16string link = In(c.nested ? In(attempt, u"sub") : attempt, u"link");
  const std::string why = backend_->MakeLink(link, target, c.kind);
  if (!why.empty()) GTEST_SKIP() << why;

  EXPECT_EQ(files().GetPathKind(link), PathKind::kLink);
  DeletePath(files(), attempt);

  EXPECT_EQ(files().GetPathKind(attempt), PathKind::kNone);
  EXPECT_EQ(files().GetPathKind(outside), PathKind::kDirectory);
  EXPECT_EQ(backend_->Content(In(outside, u"keep.txt")), "keep");
  EXPECT_EQ(backend_->Content(In(In(outside, u"deep"), u"also.txt")), "also");
  EXPECT_EQ(files().GetPathKind(In(backend_->Scratch(), u"nothing")), PathKind::kNone);
}

INSTANTIATE_TEST_SUITE_P(Host, FilesLinkContract,
                         testing::Values(LinkCase{"ToAFolder", LinkTarget::kFolder, false, false},
                                         LinkCase{"ToAFolderNested", LinkTarget::kFolder, false,
                                                  true},
                                         LinkCase{"ToAFile", LinkTarget::kFile, false, false},
                                         LinkCase{"Dangling", LinkTarget::kFile, true, false}),
                         [](const testing::TestParamInfo<LinkCase>& param) {
                           return std::string(contract::HostFilesBackend().name) + "_" +
                                  param.param.name;
                         });

}  // namespace
}  // namespace velmo
