/*
 * Provides shared sandbox helpers: a Layout that derives every path from one root folder, a
 * default scenario as JSON, and small file and process utilities. WriteTextFile replaces a whole
 * file by writing a sibling and renaming it. AppendLine adds one newline-terminated record to logs
 * such as the .jsonl files in Layout, and CompactJson produces the single-line JSON for those
 * records.
 */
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

// Only computes paths and creates nothing on disk; installers is built from signing and the log
// files from log, so these rely on signing and log being initialized first.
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
      served(log / "served.jsonl"),
      installerRuns(log / "installer-runs.jsonl"),
      installerHolding(root / "installer.holding"),
      installerRelease(root / "installer.release") {}

// Offer under check, HTTP status 200, one installer exit code of 0, hold off.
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
  // A missing file and malformed JSON both give nullopt; the parser's error text is discarded.
  if (!Json::parseFromStream(builder, in, &value, &errors)) return std::nullopt;
  return value;
}

bool WriteTextFile(const std::filesystem::path& path, const std::string& text) {
  // Written beside and renamed, so a reader sees the old or the new file, never half of one.
  const std::filesystem::path partial = path.string() + ".partial";
  {
    // The stream closes at the end of this block, before the rename, so all bytes are in the
    // partial file when it takes the target's name.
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
  // Failures are not reported: a failed open drops the line.
  if (fd < 0) return;
  const std::string text = line + "\n";
  size_t written = 0;
  // write may store fewer bytes than asked; EINTR retries the same slice, and any other error
  // drops the rest.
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
  // -1 covers an empty list, a spawn or wait failure and a child ended by a signal; otherwise the
  // child's exit code, 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velmo::sandbox
