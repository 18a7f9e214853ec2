// A fake platform for install pipeline tests whose registry writes, events, installer runs and
// folder removals land in one journal, so a test sees their order across services.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/launch_context.h"
#include "app/velmo_update_app.h"
#include "platform/fake/fake_platform.h"
#include "platform/win_codes.h"
#include "util/text.h"

namespace velmo::install_test {

class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Entries that begin with `prefix`, in order.
  std::vector<std::string> With(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& entry : Entries()) {
      if (entry.rfind(prefix, 0) == 0) found.push_back(entry);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Journals every value written as "NAME=VALUE" (texts as UTF-8, numbers in decimal).
class JournalRegistry : public platform::Registry {
 public:
  JournalRegistry(platform::Registry& inner, Journal& journal) : inner_(inner), journal_(journal) {}
  uint32_t CreateKey(platform::RootKey root, const std::u16string& path,
                     platform::RegKey* key) override {
    return inner_.CreateKey(root, path, key);
  }
  uint32_t OpenKey(platform::RootKey root, const std::u16string& path, platform::KeyAccess access,
                   platform::RegKey* key) override {
    return inner_.OpenKey(root, path, access, key);
  }
  uint32_t SetValue(platform::RegKey key, const std::u16string& name, uint32_t type,
                    const uint8_t* data, uint32_t size) override {
    std::string value;
    if (type == platform::kRegDword && size == 4) {
      value = std::to_string(data[0] | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24);
    } else {
      std::u16string text;
      for (uint32_t i = 0; i + 1 < size; i += 2) {
        const auto c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (c == 0) break;
        text.push_back(c);
      }
      value = Utf16ToUtf8(text);
    }
    journal_.Add(Utf16ToUtf8(name) + "=" + value);
    return inner_.SetValue(key, name, type, data, size);
  }
  uint32_t QueryValue(platform::RegKey key, const std::u16string& name, uint8_t* data,
                      uint32_t* size) override {
    return inner_.QueryValue(key, name, data, size);
  }
  uint32_t QuerySubkeyCount(platform::RegKey key, uint32_t* count) override {
    return inner_.QuerySubkeyCount(key, count);
  }
  uint32_t EnumKey(platform::RegKey key, uint32_t index, char16_t* name, uint32_t* chars) override {
    return inner_.EnumKey(key, index, name, chars);
  }
  uint32_t CloseKey(platform::RegKey key) override { return inner_.CloseKey(key); }

 private:
  platform::Registry& inner_;
  Journal& journal_;
};

// Journals every POST body as "event BODY".
class JournalNetwork : public platform::Network {
 public:
  JournalNetwork(platform::Network& inner, Journal& journal) : inner_(inner), journal_(journal) {}
  platform::HttpPostResult Post(const platform::HttpPost& request) override {
    journal_.Add("event " + request.body);
    return inner_.Post(request);
  }
  std::unique_ptr<platform::InternetSession> OpenSession(const std::u16string& userAgent,
                                                         uint32_t* lastError) override {
    return inner_.OpenSession(userAgent, lastError);
  }

 private:
  platform::Network& inner_;
  Journal& journal_;
};

// Journals folder removals as "rmdir PATH".
class JournalFiles : public platform::FileSystem {
 public:
  JournalFiles(platform::FileSystem& inner, Journal& journal) : inner_(inner), journal_(journal) {}
  bool GetTempPath(std::u16string* path) override { return inner_.GetTempPath(path); }
  bool CreateDirectory(const std::u16string& path) override { return inner_.CreateDirectory(path); }
  std::unique_ptr<platform::OutputFile> CreateFile(const std::u16string& path) override {
    return inner_.CreateFile(path);
  }
  platform::PathKind GetPathKind(const std::u16string& path) override {
    return inner_.GetPathKind(path);
  }
  std::vector<std::u16string> ListDirectory(const std::u16string& path) override {
    return inner_.ListDirectory(path);
  }
  void DeleteFile(const std::u16string& path) override { inner_.DeleteFile(path); }
  void RemoveDirectory(const std::u16string& path) override {
    journal_.Add("rmdir " + Utf16ToUtf8(path));
    inner_.RemoveDirectory(path);
  }
  bool GetFileSize(const std::u16string& path, uint64_t* size) override {
    return inner_.GetFileSize(path, size);
  }
  char16_t PathSeparator() const override { return inner_.PathSeparator(); }

 private:
  platform::FileSystem& inner_;
  Journal& journal_;
};

// Journals installer runs as "run ARGUMENTS"; with the fake's files, keeps what each started
// file held.
class JournalLauncher : public platform::ProcessLauncher {
 public:
  JournalLauncher(platform::ProcessLauncher& inner, Journal& journal,
                  const fake::FakeFileSystem* files = nullptr)
      : inner_(inner), journal_(journal), files_(files) {}
  bool RunAndWait(const std::u16string& file, const std::u16string& arguments,
                  const std::u16string& directory, uint32_t* exitCode) override {
    journal_.Add("run " + Utf16ToUtf8(arguments));
    if (files_ != nullptr) {
      std::lock_guard lock(mutex_);
      started_.push_back(files_->Content(file));
    }
    return inner_.RunAndWait(file, arguments, directory, exitCode);
  }
  std::vector<std::string> Started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  platform::ProcessLauncher& inner_;
  Journal& journal_;
  const fake::FakeFileSystem* files_;
  mutable std::mutex mutex_;
  std::vector<std::string> started_;
};

// The last entry, or "" when there is none (so a missing entry fails instead of crashing).
inline std::string Last(const std::vector<std::string>& entries) {
  return entries.empty() ? std::string() : entries.back();
}

inline constexpr char16_t kDiffUrl[] = u"https://dl.velmo.test/diff.exe";
inline constexpr char16_t kFullUrl[] = u"https://dl.velmo.test/full.exe";
// The fake's temporary folder and its first GUID.
inline constexpr char16_t kFirstFolder[] = u"C:\\Temp\\{A0B1C2D1-1234-4ABC-8DEF-010203040506}";
inline constexpr char16_t kSecondFolder[] = u"C:\\Temp\\{A0B1C2D2-1234-4ABC-8DEF-010203040506}";

inline std::string StatusText(const std::string& word, int progress) {
  return "status={ \"status\": \"" + word + "\", \"progress\": " + std::to_string(progress) +
         ", \"version\": \"2.0.0.0\" }";
}

inline std::string FailedText(const std::string& errorCode) {
  return "status={ \"status\": \"failed\", \"progress\": 0, \"version\": \"2.0.0.0\", "
         "\"error_code\": \"" +
         errorCode + "\" }";
}

inline std::string FailureMessage(int code) {
  return "message=ERROR0" + std::to_string(code) +
         ":\n업데이트 진행에 문제가 있습니다.\n다음에 다시 시도하시기 바랍니다.";
}

// A body of `size` bytes that differ from position to position.
inline std::string Body(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
  return body;
}

class InstallTest : public testing::Test {
 public:
  InstallTest() { UseChannel(u"--zurevi-beta"); }

  void UseChannel(const std::u16string& channelSwitch) {
    RunSettings settings;
    settings.collectorHost = u"collector.velmo.test";
    settings.retryPauseMs = 2000;
    settings.workerWaitMs = 5000;
    app = std::make_unique<CVelmoUpdateApp>(view, settings);
    const std::vector<std::u16string> arguments{u"velmo_update", u"kQ7vN2xR9pL4mT8wZ3cY6hJ1sD5f",
                                                channelSwitch};
    ASSERT_TRUE(ParseLaunchContext(arguments, arguments[1], app->context()));
    UpdateContext& context = app->context();
    context.currentVersion = u"1.0.0.0";
    context.updateVersion = u"2.0.0.0";
    context.arch = u"x86";
    context.diffInstallerUrl = kDiffUrl;
    context.fullInstallerUrl = kFullUrl;
    fake.registry.SetString(platform::RootKey::kLocalMachine, context.clientsKeyPath, u"pv",
                            u"1.0.0.0");
  }

  // Serves `size` bytes at `url` with a matching Content-Length.
  void Serve(const std::u16string& url, size_t size) {
    fake.network.SetUrl(url, fake::FakeUrl{Body(size), DecimalText(uint64_t{size})});
  }

  fake::FakePlatform fake;
  Journal journal;
  JournalRegistry registry{fake.registry, journal};
  JournalNetwork network{fake.network, journal};
  JournalFiles files{fake.files, journal};
  JournalLauncher processes{fake.processes, journal, &fake.files};
  // Declared after the journaling services so it joins any worker before they go.
  fake::FakeThreadFactory threads;
  platform::Platform view{registry,   network,     files,       processes,      fake.trust,
                          fake.clock, fake.random, fake.system, fake.codePages, threads};
  std::unique_ptr<CVelmoUpdateApp> app;
};

}  // namespace velmo::install_test
