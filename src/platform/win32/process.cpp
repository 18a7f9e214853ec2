// Starting the installer and the worker threads of install attempts.
#include <process.h>

#include <mutex>
#include <vector>

#include "platform/win32/win32_platform.h"
#include "platform/win32/windows_support.h"

namespace velmo::win32 {
namespace {

class Win32Launcher : public platform::ProcessLauncher {
 public:
  bool RunAndWait(const std::u16string& file, const std::u16string& arguments,
                  const std::u16string& directory, uint32_t* exitCode) override {
    // The shell may hand the start to extensions that expect COM on the calling thread.
    const HRESULT com =
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.hwnd = nullptr;
    info.lpVerb = L"open";
    info.lpFile = Wide(file);
    info.lpParameters = Wide(arguments);
    info.lpDirectory = Wide(directory);
    info.nShow = SW_HIDE;
    const bool started = ::ShellExecuteExW(&info) != FALSE && info.hProcess != nullptr;
    if (SUCCEEDED(com)) ::CoUninitialize();
    if (!started) return false;

    UniqueHandle process(info.hProcess);
    if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) return false;
    *exitCode = code;
    return true;
  }
};

class Win32WorkerThread : public platform::WorkerThread {
 public:
  explicit Win32WorkerThread(std::shared_ptr<UniqueHandle> handle) : handle_(std::move(handle)) {}

  std::optional<uint32_t> WaitFor(uint32_t milliseconds) override {
    if (::WaitForSingleObject(handle_->get(), milliseconds) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeThread(handle_->get(), &code)) return std::nullopt;
    return code;
  }

 private:
  std::shared_ptr<UniqueHandle> handle_;
};

unsigned __stdcall RunWork(void* parameter) {
  const std::unique_ptr<std::function<uint32_t()>> work(
      static_cast<std::function<uint32_t()>*>(parameter));
  return (*work)();
}

// Keeps every thread it started, so that its destruction never pulls the services from under a
// running worker. The program ends its process while a worker is still running (AnyRunning), so
// that wait only ever meets threads that have ended, or the threads of a test.
class Win32ThreadFactory : public platform::ThreadFactory {
 public:
  ~Win32ThreadFactory() override {
    std::lock_guard lock(mutex_);
    for (const auto& handle : threads_) ::WaitForSingleObject(handle->get(), INFINITE);
  }

  std::unique_ptr<platform::WorkerThread> Start(std::function<uint32_t()> work) override {
    auto parameter = std::make_unique<std::function<uint32_t()>>(std::move(work));
    const uintptr_t thread =
        ::_beginthreadex(nullptr, 0, RunWork, parameter.get(), CREATE_SUSPENDED, nullptr);
    if (thread == 0) return nullptr;
    parameter.release();  // the thread owns it now
    auto handle = std::make_shared<UniqueHandle>(reinterpret_cast<HANDLE>(thread));
    {
      std::lock_guard lock(mutex_);
      threads_.push_back(handle);
    }
    ::ResumeThread(handle->get());
    return std::make_unique<Win32WorkerThread>(std::move(handle));
  }

  bool AnyRunning() override {
    std::lock_guard lock(mutex_);
    for (const auto& handle : threads_) {
      if (::WaitForSingleObject(handle->get(), 0) == WAIT_TIMEOUT) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<UniqueHandle>> threads_;
};

}  // namespace

std::unique_ptr<platform::ProcessLauncher> MakeProcessLauncher() {
  return std::make_unique<Win32Launcher>();
}

std::unique_ptr<platform::ThreadFactory> MakeThreadFactory() {
  return std::make_unique<Win32ThreadFactory>();
}

}  // namespace velmo::win32
