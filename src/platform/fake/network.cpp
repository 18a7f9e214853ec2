#include "platform/fake/network.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/win_codes.h"

namespace velmo::fake {

namespace {

class FakeStream : public platform::UrlStream {
 public:
  FakeStream(FakeUrl content, std::atomic<uint64_t>& bytesRead)
      : content_(std::move(content)), bytesRead_(bytesRead) {}
  std::u16string ContentLengthText() override { return content_.contentLength; }
  bool Read(uint8_t* buffer, uint32_t size, uint32_t* read) override {
    const size_t limit = std::min(content_.body.size(), content_.failAfter);
    if (offset_ >= limit && limit < content_.body.size()) return false;
    const size_t count = std::min<size_t>(size, limit - offset_);
    if (count != 0) std::memcpy(buffer, content_.body.data() + offset_, count);
    offset_ += count;
    bytesRead_ += count;
    *read = static_cast<uint32_t>(count);
    return true;
  }

 private:
  FakeUrl content_;
  std::atomic<uint64_t>& bytesRead_;
  size_t offset_ = 0;
};

class FakeSession : public platform::InternetSession {
 public:
  explicit FakeSession(FakeNetwork& network) : network_(network) {}
  std::unique_ptr<platform::UrlStream> OpenUrl(const std::u16string& url,
                                               uint32_t* lastError) override {
    return network_.OpenUrlForSession(url, lastError);
  }

 private:
  FakeNetwork& network_;
};

// What a real back-end says of a URL that names no web scheme, before anything else.
bool IsWebUrl(const std::u16string& url) {
  return url.rfind(u"http://", 0) == 0 || url.rfind(u"https://", 0) == 0;
}

}  // namespace

platform::HttpPostResult FakeNetwork::Post(const platform::HttpPost& request) {
  std::lock_guard lock(mutex_);
  posts_.push_back(request);
  if (!IsWebUrl(request.url)) return {false, platform::kInternetUnrecognizedScheme, {}};
  auto it = answers_.find(request.url);
  if (it == answers_.end()) return {false, platform::kInternetNameNotResolved, {}};
  platform::HttpPostResult result = it->second;
  // Like the real back-ends: an oversized answer fails, kept or dropped; a dropped one is not
  // handed back.
  if (result.ok && result.answer.size() > request.answerLimit) {
    return {false, platform::kHttpInvalidServerResponse, {}};
  }
  if (!request.keepAnswer) result.answer.clear();
  return result;
}

std::unique_ptr<platform::InternetSession> FakeNetwork::OpenSession(const std::u16string&,
                                                                    uint32_t* lastError) {
  std::lock_guard lock(mutex_);
  if (sessionError_ != 0) {
    *lastError = sessionError_;
    return nullptr;
  }
  return std::make_unique<FakeSession>(*this);
}

std::unique_ptr<platform::UrlStream> FakeNetwork::OpenUrlForSession(const std::u16string& url,
                                                                    uint32_t* lastError) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  if (!IsWebUrl(url)) {
    *lastError = platform::kInternetUnrecognizedScheme;
    return nullptr;
  }
  auto it = urls_.find(url);
  if (it == urls_.end()) {
    *lastError = platform::kInternetNameNotResolved;
    return nullptr;
  }
  if (it->second.openError != 0) {
    *lastError = it->second.openError;
    return nullptr;
  }
  return std::make_unique<FakeStream>(it->second, bytesRead_);
}

void FakeNetwork::SetPostAnswer(const std::u16string& url, platform::HttpPostResult result) {
  std::lock_guard lock(mutex_);
  answers_[url] = std::move(result);
}

void FakeNetwork::SetUrl(const std::u16string& url, FakeUrl content) {
  std::lock_guard lock(mutex_);
  urls_[url] = std::move(content);
}

void FakeNetwork::FailSession(uint32_t error) {
  std::lock_guard lock(mutex_);
  sessionError_ = error;
}

std::vector<platform::HttpPost> FakeNetwork::Posts() const {
  std::lock_guard lock(mutex_);
  return posts_;
}

std::vector<std::u16string> FakeNetwork::OpenedUrls() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace velmo::fake
