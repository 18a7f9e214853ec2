// Handles that keep the attempt folder and the downloaded installer the updater's own from their
// creation until the updater removes them. The folder's handle denies delete sharing, so nobody
// can rename it away or delete it; the installer's read handle denies write and delete sharing,
// so neither another process nor a rename can swap the file between the signature check and the
// installer's start. Beside them, the judge of a new attempt folder and of what removal may touch,
// kept free of handles so that tests can give it what Wine cannot show.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/win32/windows_support.h"

namespace velmo::platform {
class FileSystem;
}

namespace velmo::win32 {

class PinnedFiles {
 public:
  void Pin(const std::u16string& path, UniqueHandle handle);
  // The pinned handle of the path, or null. It stays valid until Unpin or Take of the same path,
  // which only the thread that uses the file or folder calls.
  HANDLE Find(const std::u16string& path) const;
  // The pinned handle of the nearest folder above the path (the path's own pin does not count),
  // or null; valid as long as a handle of Find.
  HANDLE FindHolder(const std::u16string& path) const;
  // Hands the pin of the path over to the caller (null when there is none).
  UniqueHandle Take(const std::u16string& path);
  void Unpin(const std::u16string& path);
  // Releases every pin below `folder`, not the folder's own.
  void UnpinBelow(const std::u16string& folder);

 private:
  // Windows compares paths without regard to case and resolves "." and ".." segments, so two
  // spellings of one path find the same pin.
  static std::u16string Key(const std::u16string& path);

  mutable std::mutex mutex_;
  std::map<std::u16string, UniqueHandle> handles_;
};

// The path the system reaches the open file or folder by, with every link in it resolved, as
// GetFinalPathNameByHandleW gives it ("\\?\C:\..." or "\\?\UNC\server\share\..."); empty on
// failure.
std::u16string RawFinalPath(HANDLE handle);

// The same path in the plain drive or UNC form where that fits in MAX_PATH (some programs
// mishandle "\\?\" as their working folder); empty on failure.
std::u16string FinalPath(HANDLE handle);

// What the file system reads from the handle of a new attempt folder once it holds it.
struct HeldFolder {
  // Owner and DACL as GetSecurityInfo reads them; null when they could not be read.
  PSECURITY_DESCRIPTOR security = nullptr;
  // The flags GetVolumeInformationByHandleW reports for the folder's volume.
  DWORD fileSystemFlags = 0;
  // RawFinalPath of the folder.
  std::u16string finalPath;
};

// Whether the held folder is the one the updater made, where nobody else can reach in: owned by
// Administrators or SYSTEM, with exactly the protected DACL it was created with, on a volume that
// keeps and enforces ACLs, reached by a drive path (never a network share).
bool IsOwnAttemptFolder(const HeldFolder& folder);

// Wine keeps no security descriptor of a file: it turns the DACL given at creation into Unix mode
// bits, drops the owner and reports the user as every file's owner with a DACL made from the mode
// bits, never protected. Development builds under Wine judge by what survives that: the same
// volume and path rules, and a DACL that lets in nobody but SYSTEM, Administrators and the owner
// (under Wine a folder made with the default security lets everyone read it). Release builds
// never do.
bool IsOwnAttemptFolderAsWineShowsIt(const HeldFolder& folder);

// Whether `entry` lies below `folder`, both final paths. Both come from the names the file system
// keeps for the same folders, so the comparison is exact: a sibling that differs only in case is
// another folder where the file system tells case apart.
bool LiesInside(std::u16string_view entry, std::u16string_view folder);

// Called between the creation of a folder and its hold. Tests put another folder in its place
// there, as a program with delete access to the temporary folder could.
using FolderCreatedHook = std::function<void(const std::u16string& path)>;
std::unique_ptr<platform::FileSystem> MakeFileSystem(std::shared_ptr<PinnedFiles> pins,
                                                     FolderCreatedHook betweenCreationAndHold);

}  // namespace velmo::win32
