// Verification cost of a large signed installer: the POSIX trust back-end against
// `openssl dgst -sha256` and `osslsigncode verify` of the same file, in one run.
//
//   verify_bench [SIZE_MB]       (default 200)
//
// Makes the signing fixtures and a signed PE of about SIZE_MB in a temporary folder, then runs
// each program as a child process a few times and prints the best wall time and the peak
// resident memory of each, and the time ratios. The verifier's CRL fetches go to a loopback
// address where nothing listens, so its answer is a revocation failure, reached after all of
// its work on the file.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/posix/posix_platform.h"
#include "util/text.h"

namespace {

struct Cost {
  double seconds = 1e9;
  long peakKb = 0;
  int status = -1;
};

// Runs argv as a child; its wall time and peak resident memory.
Cost RunChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  std::fflush(stdout);  // or the child's stream would write our buffered text again
  const pid_t pid = fork();
  if (pid == 0) {
    if (freopen("/dev/null", "w", stdout) == nullptr ||
        freopen("/dev/null", "w", stderr) == nullptr) {
      _exit(127);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  Cost cost;
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return cost;
  cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.peakKb = usage.ru_maxrss;
  cost.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return cost;
}

Cost Best(const std::vector<std::string>& argv, int runs) {
  Cost best;
  for (int i = 0; i < runs; ++i) {
    const Cost cost = RunChild(argv);
    if (cost.seconds < best.seconds) best = cost;
  }
  return best;
}

void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// A PE32+ like the fixtures' minimal one, with a .data section of `dataSize` pseudo-random bytes.
bool WriteLargePe(const std::string& path, uint32_t dataSize) {
  std::vector<uint8_t> header(0x400, 0);
  header[0] = 'M';
  header[1] = 'Z';
  Put32(header, 0x3C, 0x40);
  std::memcpy(&header[0x40], "PE\0\0", 4);
  Put16(header, 0x44, 0x8664);
  Put16(header, 0x46, 2);     // sections
  Put16(header, 0x54, 0xF0);  // optional header size
  Put16(header, 0x56, 0x22);  // executable, large address aware
  const size_t opt = 0x58;
  Put16(header, opt, 0x20B);
  Put32(header, opt + 4, 0x200);
  Put32(header, opt + 8, dataSize);
  Put32(header, opt + 16, 0x1000);  // entry point
  Put32(header, opt + 20, 0x1000);
  Put32(header, opt + 24, 0x40000000);
  Put32(header, opt + 28, 0x1);  // image base 0x140000000
  Put32(header, opt + 32, 0x1000);
  Put32(header, opt + 36, 0x200);
  Put16(header, opt + 40, 6);
  Put16(header, opt + 48, 6);
  const uint32_t dataVirtual = (dataSize + 0xFFF) & ~0xFFFu;
  Put32(header, opt + 56, 0x2000 + dataVirtual);  // size of image
  Put32(header, opt + 60, 0x200);                 // size of headers
  Put16(header, opt + 68, 3);
  Put32(header, opt + 72, 0x100000);
  Put32(header, opt + 80, 0x1000);
  Put32(header, opt + 88, 0x100000);
  Put32(header, opt + 96, 0x1000);
  Put32(header, opt + 108, 16);
  const size_t sections = opt + 0xF0;
  std::memcpy(&header[sections], ".text", 5);
  Put32(header, sections + 8, 3);
  Put32(header, sections + 12, 0x1000);
  Put32(header, sections + 16, 0x200);
  Put32(header, sections + 20, 0x200);
  Put32(header, sections + 36, 0x60000020);
  std::memcpy(&header[sections + 40], ".data", 5);
  Put32(header, sections + 48, dataSize);
  Put32(header, sections + 52, 0x2000);
  Put32(header, sections + 56, dataSize);
  Put32(header, sections + 60, 0x400);
  Put32(header, sections + 76, 0xC0000040);
  header[0x200] = 0x31;  // xor eax, eax; ret
  header[0x201] = 0xC0;
  header[0x202] = 0xC3;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header.data()),
            static_cast<std::streamsize>(header.size()));
  std::mt19937_64 random(42);
  std::vector<uint64_t> block(1 << 17);
  for (uint32_t written = 0; written < dataSize;) {
    for (uint64_t& word : block) word = random();
    const uint32_t chunk =
        std::min<uint32_t>(dataSize - written, static_cast<uint32_t>(block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), chunk);
    written += chunk;
  }
  return static_cast<bool>(out);
}

// The child that verifies: one verify call as the updater makes it for index 0.
int VerifyChild(const char* file, const char* trustStore) {
  velmo::posix::PosixSettings settings =
      velmo::posix::LoadPosixSettings([](const char*) { return nullptr; }, false);
  settings.trustStore = trustStore;
  auto network = velmo::posix::MakeNetwork(settings);
  auto trust = velmo::posix::MakeTrustVerifier(settings, *network);
  auto state =
      trust->Verify(velmo::Utf8ToUtf16(file), 0, velmo::platform::SignatureMode::kCountSecondary);
  std::printf("result 0x%08x\n", state->Result());
  trust->Close(std::move(state));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--verify") == 0) return VerifyChild(argv[2], argv[3]);
  const long sizeMb = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200;
  if (sizeMb <= 0 || sizeMb > 2000) {
    std::fprintf(stderr, "usage: verify_bench [SIZE_MB]\n");
    return 2;
  }
  char pattern[] = "/tmp/velmo-verify-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  // The build passes absolute source paths, so the fixture script is found beside this file.
  std::string source = __FILE__;
  source.resize(source.rfind("/bench/"));
  const std::string script = source + "/tests/integration/fixtures/make_signing_fixtures.sh";
  const std::string pki = dir + "/pki";
  const std::string unsignedFile = dir + "/large-unsigned.exe";
  const std::string file = dir + "/large.exe";
  std::printf("making fixtures and a %ld MB signed PE in %s\n", sizeMb, dir.c_str());
  if (std::system(("'" + script + "' '" + dir + "' http://127.0.0.1:9/crl >/dev/null").c_str()) !=
          0 ||
      !WriteLargePe(unsignedFile, static_cast<uint32_t>(sizeMb) << 20) ||
      RunChild({"osslsigncode", "sign", "-certs", pki + "/leaf-corp.pem", "-key",
                pki + "/leaf-corp.key", "-ac", pki + "/int.pem", "-h", "sha256", "-TSA-certs",
                pki + "/tsa.pem", "-TSA-key", pki + "/tsa.key", "-in", unsignedFile, "-out", file})
              .status != 0) {
    std::fprintf(stderr, "could not make the signed file\n");
    return 1;
  }
  std::remove(unsignedFile.c_str());

  const int runs = 3;
  RunChild({"cat", file});  // warm the page cache
  const Cost ours = Best({"/proc/self/exe", "--verify", file, dir + "/trust-store.pem"}, runs);
  const Cost dgst = Best({"openssl", "dgst", "-sha256", file}, runs);
  const Cost ossl = Best({"osslsigncode", "verify", "-CAfile", dir + "/trust-store.pem",
                          "-TSA-CAfile", dir + "/trust-store.pem", "-ignore-cdp", "-in", file},
                         runs);
  std::printf("%-28s %9s %12s\n", "program (best of 3)", "seconds", "peak MB");
  std::printf("%-28s %9.3f %12.1f\n", "velmo trust back-end", ours.seconds,
              static_cast<double>(ours.peakKb) / 1024.0);
  std::printf("%-28s %9.3f %12.1f\n", "openssl dgst -sha256", dgst.seconds,
              static_cast<double>(dgst.peakKb) / 1024.0);
  std::printf("%-28s %9.3f %12.1f\n", "osslsigncode verify", ossl.seconds,
              static_cast<double>(ossl.peakKb) / 1024.0);
  std::printf("time ratio verifier / openssl dgst: %.2f\n", ours.seconds / dgst.seconds);
  std::printf("time ratio verifier / osslsigncode: %.2f\n", ours.seconds / ossl.seconds);
  const bool fast = ours.seconds <= dgst.seconds;
  const bool small = ours.peakKb < 16 * 1024;
  std::printf("verifier no slower than openssl dgst: %s; under 16 MB peak: %s\n",
              fast ? "yes" : "no", small ? "yes" : "no");
  std::system(("rm -rf '" + dir + "'").c_str());
  return fast && small ? 0 : 1;
}
