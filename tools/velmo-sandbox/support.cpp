#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sandbox.h"

extern char** environ;

namespace velmo::sandbox {

Layout::Layout(std::filesystem::path folder)
    : root(std::move(folder)),
      scenario(root / "scenario.json"),
      environment(root / "sandbox.env"),
      launcher(root / "launcher.sh"),
      tls(root / "tls"),
      signing(root / "signing"),
      installers(signing / "files"),
      registry(root / "registry"),
      temp(root / "tmp"),
      log(root / "log"),
      checkRequests(log / "check-requests.jsonl"),
      events(log / "events.log"),
      eventRequests(log / "event-requests.jsonl"),
      downloads(log / "downloads.jsonl"),
      installerRuns(log / "installer-runs.jsonl"),
      installerHolding(root / "installer.holding"),
      installerRelease(root / "installer.release") {}

Json::Value DefaultScenario() {
  Json::Value scenario;
  Json::Value& offer = scenario["check"]["offer"];
  offer["version"] = "2.0.0.0";
  offer["url"] = "{files}/installers/accepted.exe";
  offer["diff_url"] = "{files}/installers/corporation.exe";
  offer["elapsed_days"] = 20000;
  scenario["check"]["http_status"] = 200;
  scenario["installer"]["exit_codes"].append(0);
  scenario["installer"]["hold"] = false;
  return scenario;
}

std::optional<Json::Value> ReadJsonFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &value, &errors)) return std::nullopt;
  return value;
}

bool WriteTextFile(const std::filesystem::path& path, const std::string& text) {
  // Written beside and renamed, so a reader sees the old or the new file, never half of one.
  const std::filesystem::path partial = path.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(partial, path, error);
  return !error;
}

void AppendLine(const std::filesystem::path& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    written += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

int RunProgram(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return -1;
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

void Put16(std::string& image, size_t offset, uint16_t value) {
  image[offset] = static_cast<char>(value & 0xFF);
  image[offset + 1] = static_cast<char>(value >> 8);
}

void Put32(std::string& image, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) image[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void Put64(std::string& image, size_t offset, uint64_t value) {
  for (size_t i = 0; i < 8; ++i) image[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

bool WriteMinimalPe(const std::filesystem::path& path, uint32_t codeSize) {
  constexpr uint32_t kHeaders = 0x200;
  constexpr uint32_t kPeOffset = 0x40;
  constexpr uint32_t kOptional = kPeOffset + 4 + 20;
  constexpr uint32_t kSectionTable = kOptional + 240;
  std::string image(kHeaders + codeSize, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  Put32(image, 0x3C, kPeOffset);
  image.replace(kPeOffset, 4, std::string("PE\0\0", 4));
  Put16(image, kPeOffset + 4, 0x8664);   // x86-64
  Put16(image, kPeOffset + 6, 1);        // one section
  Put16(image, kPeOffset + 20, 240);     // size of the PE32+ optional header
  Put16(image, kPeOffset + 22, 0x0022);  // executable, large-address aware
  Put16(image, kOptional, 0x20B);
  Put32(image, kOptional + 4, codeSize);         // size of code
  Put32(image, kOptional + 16, 0x1000);          // entry point
  Put32(image, kOptional + 20, 0x1000);          // base of code
  Put64(image, kOptional + 24, 0x140000000ULL);  // image base
  Put32(image, kOptional + 32, 0x1000);          // section alignment
  Put32(image, kOptional + 36, 0x200);           // file alignment
  Put16(image, kOptional + 40, 6);               // operating system version
  Put16(image, kOptional + 48, 6);               // subsystem version
  Put32(image, kOptional + 56, 0x1000 + ((codeSize + 0xFFF) & ~0xFFFu));  // size of image
  Put32(image, kOptional + 60, kHeaders);
  Put16(image, kOptional + 68, 3);         // console subsystem
  Put16(image, kOptional + 70, 0x0160);    // dynamic base, NX compatible
  Put64(image, kOptional + 72, 0x100000);  // stack reserve
  Put64(image, kOptional + 80, 0x1000);    // stack commit
  Put64(image, kOptional + 88, 0x100000);  // heap reserve
  Put64(image, kOptional + 96, 0x1000);    // heap commit
  Put32(image, kOptional + 108, 16);       // number of data directories
  image.replace(kSectionTable, 5, ".text");
  Put32(image, kSectionTable + 8, codeSize);     // virtual size
  Put32(image, kSectionTable + 12, 0x1000);      // virtual address
  Put32(image, kSectionTable + 16, codeSize);    // size of raw data
  Put32(image, kSectionTable + 20, kHeaders);    // pointer to raw data
  Put32(image, kSectionTable + 36, 0x60000020);  // code, executable, readable
  // xor eax, eax; ret
  image[kHeaders] = static_cast<char>(0x31);
  image[kHeaders + 1] = static_cast<char>(0xC0);
  image[kHeaders + 2] = static_cast<char>(0xC3);
  // A recognisable filler, so that the file is not mostly zeros.
  for (uint32_t i = 3; i < codeSize; ++i) image[kHeaders + i] = static_cast<char>(0xCC);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(image.data(), static_cast<std::streamsize>(image.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace velmo::sandbox
