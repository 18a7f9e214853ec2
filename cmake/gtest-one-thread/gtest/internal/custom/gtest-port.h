// GoogleTest's customisation header for the 32-bit test build (cmake/windows_deps.cmake puts this
// folder before GoogleTest's own, whose header of the same name is empty).
//
// GoogleTest without thread support: its Windows port would otherwise start a thread to watch the
// main thread at a test's first trace, skip or failure. Under qemu-user, once a 32-bit Wine
// process has had a second thread, its main thread crashes at the next exception it raises (as
// OutputDebugStringA does for every skip and failure that GoogleTest reports). Assertions that
// fail on two threads at once may then interleave their reports.
#ifndef VELMO_GTEST_CUSTOM_PORT_H_
#define VELMO_GTEST_CUSTOM_PORT_H_

#include <cstdint>

#define GTEST_IS_THREADSAFE 0

extern "C" __declspec(dllimport) int __stdcall CloseHandle(void* handle);

namespace testing::internal {

// The owner of a Windows handle that GoogleTest's death tests use; its own declaration comes only
// with thread support. The same interface: it closes the handle it holds when it lets it go.
class AutoHandle {
 public:
  typedef void* Handle;
  AutoHandle() : handle_(Invalid()) {}
  explicit AutoHandle(Handle handle) : handle_(handle) {}
  ~AutoHandle() { Reset(); }
  AutoHandle(const AutoHandle&) = delete;
  AutoHandle& operator=(const AutoHandle&) = delete;

  Handle Get() const { return handle_; }
  void Reset() { Reset(Invalid()); }
  void Reset(Handle handle) {
    if (handle_ != handle && handle_ != nullptr && handle_ != Invalid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  static Handle Invalid() { return reinterpret_cast<Handle>(static_cast<intptr_t>(-1)); }

  Handle handle_;
};

}  // namespace testing::internal

#endif  // VELMO_GTEST_CUSTOM_PORT_H_
