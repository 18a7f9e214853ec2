// Verification cost of large signed installers: velmo-verify (the updater's whole check) and the
// POSIX trust back-end alone against `openssl dgst -sha256` of the same file, in one run.
//
//   verify_bench [SIZE_MB]       (default 200)
//
// Makes the signing fixtures and three signed PEs of about SIZE_MB in a temporary folder: one
// signature (SHA-256), three nested SHA-256 signatures, and a SHA-1 signature with a nested
// SHA-256 one. Each program runs as a child process five times per file; the median wall and
// processor times and the largest peak resident memory are shown, with the wall-time ratios to
// `openssl dgst`.
// velmo-verify is given the fixtures' CRLs (--crl), so it reaches its decision without network;
// the trust back-end alone fetches them from a loopback address where nothing listens, so its
// answer is a revocation failure, reached after all of its work on the file. `osslsigncode
// verify` of the single-signed file is shown for comparison. Two rows in this process show what
// no verifier of the file can go below on this machine: reading it (warm, through the same
// 128 KiB reads) and hashing its size in memory with the slowest of its algorithms.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
  double cpuSeconds = 0;  // user and system time: how much work, whatever else the machine runs
  long peakKb = 0;
  int status = -1;
};

// Runs argv as a child; its wall and processor times and peak resident memory.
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
  cost.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  cost.peakKb = usage.ru_maxrss;
  cost.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return cost;
}

// The median times of `runs` runs, the largest peak memory, the status of the last run.
Cost Median(const std::vector<std::string>& argv, int runs) {
  std::vector<double> seconds;
  std::vector<double> cpuSeconds;
  Cost median;
  for (int i = 0; i < runs; ++i) {
    const Cost cost = RunChild(argv);
    seconds.push_back(cost.seconds);
    cpuSeconds.push_back(cost.cpuSeconds);
    median.peakKb = std::max(median.peakKb, cost.peakKb);
    median.status = cost.status;
  }
  std::sort(seconds.begin(), seconds.end());
  std::sort(cpuSeconds.begin(), cpuSeconds.end());
  median.seconds = seconds[seconds.size() / 2];
  median.cpuSeconds = cpuSeconds[cpuSeconds.size() / 2];
  return median;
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

struct SignedFile {
  const char* label;
  std::string path;
  std::vector<const EVP_MD*> algorithms;  // distinct, of all its signatures
};

// The largest time ratio to openssl dgst allowed for velmo-verify, for every file.
constexpr double kGoal = 0.8;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median time of `runs` reads of the whole file through 128 KiB reads, as the verifier reads.
Cost ReadAlone(const std::string& path, int runs) {
  std::vector<double> seconds;
  std::vector<char> buffer(128 * 1024);
  for (int i = 0; i < runs; ++i) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const auto start = std::chrono::steady_clock::now();
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    seconds.push_back(Seconds(start));
    close(fd);
  }
  std::sort(seconds.begin(), seconds.end());
  return {seconds[seconds.size() / 2], 0, 0};
}

// The median time of `runs` digests of `bytes` bytes in memory (a 128 KiB buffer over and over)
// with the slowest of `mds`: the least any verifier spends on a file of that size when its
// algorithms run side by side.
Cost HashAlone(const std::vector<const EVP_MD*>& mds, uint64_t bytes, int runs) {
  std::vector<unsigned char> buffer(128 * 1024, 0x5A);
  double slowest = 0;
  for (const EVP_MD* md : mds) {
    std::vector<double> seconds;
    for (int i = 0; i < runs; ++i) {
      EVP_MD_CTX* context = EVP_MD_CTX_new();
      unsigned char digest[EVP_MAX_MD_SIZE];
      const auto start = std::chrono::steady_clock::now();
      EVP_DigestInit_ex(context, md, nullptr);
      for (uint64_t done = 0; done < bytes; done += buffer.size()) {
        EVP_DigestUpdate(context, buffer.data(),
                         static_cast<size_t>(std::min<uint64_t>(buffer.size(), bytes - done)));
      }
      EVP_DigestFinal_ex(context, digest, nullptr);
      seconds.push_back(Seconds(start));
      EVP_MD_CTX_free(context);
    }
    std::sort(seconds.begin(), seconds.end());
    slowest = std::max(slowest, seconds[seconds.size() / 2]);
  }
  return {slowest, 0, 0};
}

std::string Folder(std::string path) {
  path.resize(path.rfind('/'));
  return path;
}

void PrintRow(const char* program, const Cost& cost, const Cost& dgst) {
  std::printf("  %-24s %9.3f %9.3f %9.1f %8.2f   exit %d\n", program, cost.seconds, cost.cpuSeconds,
              static_cast<double>(cost.peakKb) / 1024.0, cost.seconds / dgst.seconds, cost.status);
}

// A row measured in this process, on one thread: no peak memory or exit status of its own.
void PrintFloorRow(const char* what, const Cost& cost, const Cost& dgst) {
  std::printf("  %-24s %9.3f %9s %9s %8.2f\n", what, cost.seconds, "-", "-",
              cost.seconds / dgst.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--verify") == 0) return VerifyChild(argv[2], argv[3]);
  const long sizeMb = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200;
  if (argc > 2 || sizeMb <= 0 || sizeMb > 2000) {
    std::fprintf(stderr, "usage: verify_bench [SIZE_MB]\n");
    return 2;
  }
  char self[4096];
  const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
  if (selfLength <= 0) return 1;
  self[selfLength] = '\0';
  const std::string tool = Folder(self) + "/velmo-verify";
  if (access(tool.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s is missing: build it (the velmo_benchmarks target does)\n",
                 tool.c_str());
    return 1;
  }
  char pattern[] = "/tmp/velmo-verify-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  const std::string script =
      std::string(VELMO_SOURCE_DIR) + "/tests/integration/fixtures/make_signing_fixtures.sh";
  const std::string pki = dir + "/pki";
  const std::string unsignedFile = dir + "/large-unsigned.exe";
  std::printf("making fixtures and %ld MB signed PEs in %s\n", sizeMb, dir.c_str());
  std::fflush(stdout);
  auto sign = [&](const char* leaf, const char* digest, const std::string& in,
                  const std::string& out, bool nest) {
    std::vector<std::string> command = {"osslsigncode", "sign",
                                        "-certs",       pki + "/" + leaf + ".pem",
                                        "-key",         pki + "/" + leaf + ".key",
                                        "-ac",          pki + "/int.pem",
                                        "-h",           digest,
                                        "-TSA-certs",   pki + "/tsa.pem",
                                        "-TSA-key",     pki + "/tsa.key",
                                        "-in",          in,
                                        "-out",         out};
    if (nest) command.insert(command.begin() + 2, "-nest");
    return RunChild(command).status == 0;
  };
  const std::vector<SignedFile> files = {
      {"one SHA-256 signature", dir + "/single.exe", {EVP_sha256()}},
      {"three nested SHA-256", dir + "/nested-sha256.exe", {EVP_sha256()}},
      {"SHA-1 + nested SHA-256", dir + "/sha1-sha256.exe", {EVP_sha1(), EVP_sha256()}},
  };
  const std::string nest1 = dir + "/nest-1.exe";
  const std::string sha1 = dir + "/sha1.exe";
  if (std::system(("'" + script + "' '" + dir + "' http://127.0.0.1:9/crl >/dev/null").c_str()) !=
          0 ||
      !WriteLargePe(unsignedFile, static_cast<uint32_t>(sizeMb) << 20) ||
      !sign("leaf-corp", "sha256", unsignedFile, files[0].path, false) ||
      !sign("leaf-corporation", "sha256", files[0].path, nest1, true) ||
      !sign("leaf-corp", "sha256", nest1, files[1].path, true) ||
      !sign("leaf-corp", "sha1", unsignedFile, sha1, false) ||
      !sign("leaf-corp", "sha256", sha1, files[2].path, true)) {
    std::fprintf(stderr, "could not make the signed files\n");
    std::system(("rm -rf '" + dir + "'").c_str());
    return 1;
  }
  std::remove(unsignedFile.c_str());
  std::remove(nest1.c_str());
  std::remove(sha1.c_str());

  const int runs = 5;
  const std::string trustStore = dir + "/trust-store.pem";
  setenv("VELMO_TRUST_STORE", trustStore.c_str(), 1);
  bool met = true;
  std::printf("%-26s %9s %9s %9s %8s\n", "program (median of 5)", "seconds", "cpu s", "peak MB",
              "/ dgst");
  for (const SignedFile& file : files) {
    RunChild({"cat", file.path});  // warm the page cache
    const Cost dgst = Median({"openssl", "dgst", "-sha256", file.path}, runs);
    const Cost verify = Median(
        {tool, "--crl", dir + "/crl/int.crl", "--crl", pki + "/root.crl.pem", file.path}, runs);
    std::printf("%s\n", file.label);
    PrintRow("openssl dgst -sha256", dgst, dgst);
    PrintRow("velmo-verify", verify, dgst);
    if (&file == &files[0]) {
      const Cost back = Median({self, "--verify", file.path, trustStore}, runs);
      const Cost ossl = Median({"osslsigncode", "verify", "-CAfile", trustStore, "-TSA-CAfile",
                                trustStore, "-ignore-cdp", "-in", file.path},
                               runs);
      PrintRow("trust back-end, index 0", back, dgst);
      PrintRow("osslsigncode verify", ossl, dgst);
    }
    PrintFloorRow("reading alone", ReadAlone(file.path, runs), dgst);
    PrintFloorRow("hashing alone, slowest",
                  HashAlone(file.algorithms, static_cast<uint64_t>(sizeMb) << 20, runs), dgst);
    const double ratio = verify.seconds / dgst.seconds;
    const bool small = verify.peakKb < 16 * 1024;
    const bool fast = ratio <= kGoal;
    std::printf("  goal: velmo-verify at most %.1f x openssl dgst: %s; under 16 MB peak: %s\n",
                kGoal, fast ? "met" : "missed", small ? "met" : "missed");
    // Every file is signed by accepted publishers and the CRLs are given: it must be accepted.
    if (verify.status != 0)
      std::printf("  velmo-verify refused the file (exit %d)\n", verify.status);
    met = met && fast && small && verify.status == 0;
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  return met ? 0 : 1;
}
