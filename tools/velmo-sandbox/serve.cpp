// The services of a running sandbox. Each runs a cpp-httplib server on its own loopback port,
// chosen free at start; the scenario file is read again for every request, so a scenario can be
// changed between runs of the updater without restarting the sandbox.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "sandbox.h"

namespace velmo::sandbox {

namespace {

constexpr const char* kCheckPath = "/version/update/check_update";

// How long a server waits for a request on a connection, and for the rest of a request it began
// to read. cpp-httplib's own 5 seconds also bound the wait for the first request after the TLS
// handshake, and a client may take longer than that on a busy machine: WinINet under Wine checks
// the server's certificate chain between the handshake and the request. A connection dropped
// there looks like a check that never reached the service.
constexpr time_t kRequestWaitSeconds = 30;

template <typename Server>
void WaitForRequests(Server& server) {
  server.set_keep_alive_timeout(kRequestWaitSeconds);
  server.set_read_timeout(kRequestWaitSeconds, 0);
}

// Lines of the request as the client sent them; cpp-httplib adds its own pseudo headers with the
// peer's address, which the client never sent.
Json::Value HeaderLines(const httplib::Request& request) {
  Json::Value lines(Json::arrayValue);
  for (const auto& [name, value] : request.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    lines.append(name + ": " + value);
  }
  return lines;
}

Json::Value RequestRecord(const httplib::Request& request) {
  Json::Value record;
  record["method"] = request.method;
  record["path"] = request.target.empty() ? request.path : request.target;
  record["version"] = request.version;
  record["headers"] = HeaderLines(request);
  record["body"] = request.body;
  return record;
}

std::string ReadWholeFile(const std::filesystem::path& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  *ok = static_cast<bool>(in);
  return text.str();
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class Sandbox {
 public:
  Sandbox(const Layout& layout, std::string selfPath, std::string scriptDir,
          std::string installerProgram)
      : layout_(layout),
        selfPath_(std::move(selfPath)),
        scriptDir_(std::move(scriptDir)),
        installerProgram_(std::move(installerProgram)) {}

  int Run();

 private:
  bool PrepareFolder();
  bool MakeTlsMaterial();
  bool MakeSigningMaterial();
  bool BindServers();
  void Listen();
  void StopServers();
  void WriteEnvironment();

  Json::Value Scenario() const {
    if (std::optional<Json::Value> scenario = ReadJsonFile(layout_.scenario)) return *scenario;
    std::cerr << "velmo-sandbox: " << layout_.scenario.string()
              << " is missing or not JSON; answering with the default scenario\n";
    return DefaultScenario();
  }
  std::string FilesBase() const { return "http://127.0.0.1:" + std::to_string(filesPort_); }

  void AnswerCheck(const std::string& channel, const httplib::Request& request,
                   httplib::Response& response);
  void ServeFile(const httplib::Request& request, httplib::Response& response);
  void AnswerEvent(const httplib::Request& request, httplib::Response& response);
  // Body bytes without end and without a length, from `write`, which gives the bytes sent (none
  // when it is time to stop); what was sent before the client let go is logged.
  void SendWithoutEnd(const std::string& path, httplib::Response& response,
                      std::function<size_t(httplib::DataSink&)> write);
  void Log(const std::filesystem::path& path, const std::string& line) {
    std::lock_guard<std::mutex> lock(logMutex_);
    AppendLine(path, line);
  }

  const Layout& layout_;
  std::string selfPath_;
  std::string scriptDir_;
  std::string installerProgram_;  // signed as the test installers when given
  std::mutex logMutex_;

  // Stalled downloads wait here until the sandbox stops.
  std::mutex stallMutex_;
  std::condition_variable stallWake_;
  bool stopping_ = false;

  std::unique_ptr<httplib::SSLServer> checkServers_[3];
  int checkPorts_[3] = {0, 0, 0};
  httplib::Server files_;
  int filesPort_ = 0;
  httplib::Server collector_;
  int collectorPort_ = 0;
  std::vector<std::thread> threads_;
};

constexpr const char* kChannels[3] = {"stable", "beta", "dev"};

// The faults the file server can put into a download.
constexpr std::string_view kFaults[] = {"short",      "no-length", "stall",
                                        "head-stall", "endless",   "huge"};
// What a body that never ends announces as "huge", and where the sandbox gives up on it itself.
constexpr size_t kHugeLength = size_t{8} << 30;
constexpr uint64_t kEndlessGuardBytes = uint64_t{64} << 20;

bool Sandbox::PrepareFolder() {
  std::error_code error;
  for (const auto& folder : {layout_.root, layout_.log, layout_.registry, layout_.temp}) {
    std::filesystem::create_directories(folder, error);
    if (error) {
      std::cerr << "velmo-sandbox: cannot create " << folder << ": " << error.message() << "\n";
      return false;
    }
  }
  // A fresh start records afresh; the registry store is left for the caller to seed or keep.
  for (const auto& file :
       {layout_.checkRequests, layout_.events, layout_.eventRequests, layout_.downloads,
        layout_.served, layout_.installerRuns, layout_.environment, layout_.installerHolding,
        layout_.installerRelease}) {
    std::filesystem::remove(file, error);
  }
  if (!std::filesystem::exists(layout_.scenario)) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    WriteTextFile(layout_.scenario, Json::writeString(builder, DefaultScenario()) + "\n");
  }
  const std::string launcher =
      "#!/bin/sh\n# Runs the sandbox's stand-in installer in place of the real one.\nexec '" +
      selfPath_ + "' installer '" + layout_.root.string() + "' \"$@\"\n";
  if (!WriteTextFile(layout_.launcher, launcher)) return false;
  std::filesystem::permissions(
      layout_.launcher,
      std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
          std::filesystem::perms::others_exec,
      error);
  return !error;
}

bool Sandbox::MakeTlsMaterial() {
  std::error_code error;
  std::filesystem::remove_all(layout_.tls, error);
  if (RunProgram({"bash", scriptDir_ + "/make_tls_material.sh", layout_.tls.string()}) != 0) {
    std::cerr << "velmo-sandbox: making the TLS material failed\n";
    return false;
  }
  return true;
}

bool Sandbox::MakeSigningMaterial() {
  std::error_code error;
  std::filesystem::remove_all(layout_.signing, error);
  std::filesystem::create_directories(layout_.signing, error);
  // The signature tests' fixture script: the sandbox serves the same signing material that the
  // signature tests judge.
  const std::string fixtures =
      scriptDir_ + "/../../tests/integration/fixtures/make_signing_fixtures.sh";
  const std::vector<std::string> command = {"env",
                                            "VELMO_FIXTURE_PROGRAM=" + installerProgram_,
                                            "bash",
                                            "-c",
                                            "bash \"$@\" >\"$0\" 2>&1",
                                            (layout_.log / "signing-material.log").string(),
                                            fixtures,
                                            layout_.signing.string(),
                                            FilesBase() + "/crl"};
  if (RunProgram(command) != 0) {
    std::cerr << "velmo-sandbox: making the signing material failed; see "
              << (layout_.log / "signing-material.log").string() << "\n";
    return false;
  }
  return true;
}

void Sandbox::AnswerCheck(const std::string& channel, const httplib::Request& request,
                          httplib::Response& response) {
  Json::Value record = RequestRecord(request);
  record["channel"] = channel;
  int status = 404;
  std::string answer;
  if (request.path == kCheckPath) {
    const Json::Value check = Scenario()["check"];
    status = check["http_status"].isInt() ? check["http_status"].asInt() : 200;
    if (check["answer"].isString()) {
      // A raw answer, byte for byte: empty, not JSON, wrong types, whatever the scenario needs.
      answer = ReplaceAll(check["answer"].asString(), "{files}", FilesBase());
    } else {
      // The offer's members, each with the JSON type the scenario gives it.
      Json::Value message(Json::objectValue);
      const Json::Value& offer = check["offer"];
      const std::pair<const char*, const char*> members[] = {{"version", "@version"},
                                                             {"url", "@url"},
                                                             {"diff_url", "@diff_installer_url"},
                                                             {"elapsed_days", "@elapsed_days"}};
      for (const auto& [name, member] : members) {
        if (!offer.isObject() || !offer.isMember(name)) continue;
        Json::Value value = offer[name];
        if (value.isString()) value = ReplaceAll(value.asString(), "{files}", FilesBase());
        message[member] = value;
      }
      Json::Value root;
      root["message"] = message;
      answer = CompactJson(root);
    }
  }
  record["answer_status"] = status;
  record["answer"] = answer;
  Log(layout_.checkRequests, CompactJson(record));
  response.status = status;
  response.set_content(answer, "application/json");
}

void Sandbox::AnswerEvent(const httplib::Request& request, httplib::Response& response) {
  // "collector": {"answer": "endless"} answers zeros without end, {"answer": "drip",
  // "interval_ms": N} one byte every N ms (default 1000) without end; otherwise "ok".
  const Json::Value collector = Scenario()["collector"];
  const std::string answer = collector["answer"].isString() ? collector["answer"].asString() : "";
  if (answer == "endless") {
    SendWithoutEnd(request.path, response, [](httplib::DataSink& sink) -> size_t {
      static const std::string zeros(64 * 1024, '\0');
      return sink.write(zeros.data(), zeros.size()) ? zeros.size() : 0;
    });
  } else if (answer == "drip") {
    const int intervalMs = collector["interval_ms"].isInt() && collector["interval_ms"].asInt() > 0
                               ? collector["interval_ms"].asInt()
                               : 1000;
    SendWithoutEnd(request.path, response, [this, intervalMs](httplib::DataSink& sink) -> size_t {
      std::unique_lock<std::mutex> lock(stallMutex_);
      if (stallWake_.wait_for(lock, std::chrono::milliseconds(intervalMs),
                              [this] { return stopping_; })) {
        return 0;
      }
      lock.unlock();
      return sink.write("x", 1) ? 1 : 0;
    });
  } else {
    response.set_content("ok\n", "text/plain");
  }
}

void Sandbox::SendWithoutEnd(const std::string& path, httplib::Response& response,
                             std::function<size_t(httplib::DataSink&)> write) {
  auto sent = std::make_shared<uint64_t>(0);
  const auto started = std::chrono::steady_clock::now();
  // A guard ends it after kEndlessGuardBytes, or after ten minutes of dripping.
  auto provide = [sent, started, write](size_t, httplib::DataSink& sink) {
    if (*sent >= kEndlessGuardBytes ||
        std::chrono::steady_clock::now() - started > std::chrono::minutes(10)) {
      return false;
    }
    const size_t written = write(sink);
    *sent += written;
    return written != 0;
  };
  auto release = [this, sent, path](bool) {
    Json::Value served;
    served["path"] = path;
    served["sent"] = static_cast<Json::UInt64>(*sent);
    Log(layout_.served, CompactJson(served));
  };
  response.set_content_provider("application/octet-stream", provide, release);
}

void Sandbox::ServeFile(const httplib::Request& request, httplib::Response& response) {
  // /installers/NAME, /fault/FAULT/NAME (FAULT one of kFaults), /crl/NAME
  const std::string path = request.path;
  std::string fault;
  std::filesystem::path file;
  // Only plain file names are served, so no request reaches outside the sandbox's folders.
  auto plain = [](const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
  };
  auto after = [&](const std::string& prefix) { return path.substr(prefix.size()); };
  if (path.rfind("/installers/", 0) == 0 && plain(after("/installers/"))) {
    file = layout_.installers / after("/installers/");
  } else if (path.rfind("/crl/", 0) == 0 && plain(after("/crl/"))) {
    file = layout_.signing / "crl" / after("/crl/");
  } else if (path.rfind("/fault/", 0) == 0) {
    const std::string rest = after("/fault/");
    const size_t slash = rest.find('/');
    if (slash != std::string::npos && plain(rest.substr(slash + 1))) {
      fault = rest.substr(0, slash);
      file = layout_.installers / rest.substr(slash + 1);
    }
  }
  bool ok = false;
  const std::string content = file.empty() ? std::string() : ReadWholeFile(file, &ok);
  Json::Value record = RequestRecord(request);
  record.removeMember("body");
  record["fault"] = fault;
  if (!ok || (!fault.empty() &&
              std::find(std::begin(kFaults), std::end(kFaults), fault) == std::end(kFaults))) {
    record["status"] = 404;
    Log(layout_.downloads, CompactJson(record));
    response.status = 404;
    response.set_content("not found\n", "text/plain");
    return;
  }
  record["status"] = 200;
  record["size"] = static_cast<Json::UInt64>(content.size());
  Log(layout_.downloads, CompactJson(record));
  const char* type =
      path.rfind("/crl/", 0) == 0 ? "application/pkix-crl" : "application/octet-stream";
  auto body = std::make_shared<std::string>(content);
  if (fault.empty()) {
    response.set_content(*body, type);
  } else if (fault == "short") {
    // Announces the whole file, sends half of it, then closes the connection.
    response.set_content_provider(body->size(), type,
                                  [body](size_t offset, size_t, httplib::DataSink& sink) {
                                    const size_t half = body->size() / 2;
                                    if (offset >= half) return false;
                                    sink.write(body->data() + offset, half - offset);
                                    return true;
                                  });
  } else if (fault == "no-length") {
    // The whole file, ended by closing the connection, with no Content-Length.
    response.set_content_provider(type, [body](size_t offset, httplib::DataSink& sink) {
      if (offset < body->size()) {
        sink.write(body->data() + offset, body->size() - offset);
      } else {
        sink.done();
      }
      return true;
    });
  } else if (fault == "stall" || fault == "head-stall") {
    // Announces the whole file, sends its first kilobyte (head-stall: nothing of it), then
    // nothing more until the sandbox stops.
    const size_t first = fault == "stall" ? std::min<size_t>(1024, body->size()) : 0;
    response.set_content_provider(
        body->size(), type, [this, body, first](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset < first) {
            sink.write(body->data() + offset, first - offset);
            return true;
          }
          std::unique_lock<std::mutex> lock(stallMutex_);
          stallWake_.wait_for(lock, std::chrono::minutes(10), [this] { return stopping_; });
          return false;
        });
  } else {
    // A body that never ends: without a length (endless) or announced as 8 GiB (huge). What
    // was sent before the client let go is logged; a guard ends it after kEndlessGuardBytes.
    auto sent = std::make_shared<uint64_t>(0);
    auto provide = [sent](size_t, httplib::DataSink& sink) {
      static const std::string zeros(64 * 1024, '\0');
      if (*sent >= kEndlessGuardBytes || !sink.write(zeros.data(), zeros.size())) return false;
      *sent += zeros.size();
      return true;
    };
    auto release = [this, sent, path](bool) {
      Json::Value served;
      served["path"] = path;
      served["sent"] = static_cast<Json::UInt64>(*sent);
      Log(layout_.served, CompactJson(served));
    };
    if (fault == "endless") {
      response.set_content_provider(type, provide, release);
    } else {
      response.set_content_provider(
          kHugeLength, type,
          [provide](size_t offset, size_t, httplib::DataSink& sink) {
            return provide(offset, sink);
          },
          release);
    }
  }
}

bool Sandbox::BindServers() {
  const std::string cert = (layout_.tls / "server.pem").string();
  const std::string key = (layout_.tls / "server.key").string();
  for (int i = 0; i < 3; ++i) {
    checkServers_[i] = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!checkServers_[i]->is_valid()) {
      std::cerr << "velmo-sandbox: the HTTPS server cannot use " << cert << "\n";
      return false;
    }
    const std::string channel = kChannels[i];
    auto handler = [this, channel](const httplib::Request& request, httplib::Response& response) {
      AnswerCheck(channel, request, response);
    };
    checkServers_[i]->Post(".*", handler);
    checkServers_[i]->Get(".*", handler);
    WaitForRequests(*checkServers_[i]);
    checkPorts_[i] = checkServers_[i]->bind_to_any_port("127.0.0.1");
    if (checkPorts_[i] <= 0) return false;
  }

  collector_.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Json::Value record = RequestRecord(request);
    record.removeMember("body");
    Log(layout_.eventRequests, CompactJson(record));
    if (request.path == "/_store") Log(layout_.events, request.body);
    AnswerEvent(request, response);
  });
  WaitForRequests(collector_);
  collectorPort_ = collector_.bind_to_any_port("127.0.0.1");
  if (collectorPort_ <= 0) return false;

  files_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    ServeFile(request, response);
  });
  files_.Post("/_sandbox/stop", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("stopping\n", "text/plain");
    ::kill(::getpid(), SIGTERM);
  });
  WaitForRequests(files_);
  filesPort_ = files_.bind_to_any_port("127.0.0.1");
  return filesPort_ > 0;
}

void Sandbox::WriteEnvironment() {
  const std::string root = layout_.root.string();
  const std::pair<std::string, std::string> settings[] = {
      {"VELMO_DEV_UPDATE_HOST_STABLE", "localhost:" + std::to_string(checkPorts_[0])},
      {"VELMO_DEV_UPDATE_HOST_BETA", "localhost:" + std::to_string(checkPorts_[1])},
      {"VELMO_DEV_UPDATE_HOST_DEV", "localhost:" + std::to_string(checkPorts_[2])},
      {"VELMO_DEV_COLLECTOR_HOST", "127.0.0.1:" + std::to_string(collectorPort_)},
      {"VELMO_DEV_START_DELAY_MS", "0"},
      {"VELMO_DEV_RETRY_PAUSE_MS", "50"},
      {"VELMO_REGISTRY_DIR", layout_.registry.string()},
      {"VELMO_TRUST_STORE", (layout_.signing / "trust-store.pem").string()},
      {"SSL_CERT_FILE", (layout_.tls / "ca.pem").string()},
      {"VELMO_INSTALLER_LAUNCHER", layout_.launcher.string()},
      {"TMPDIR", layout_.temp.string()},
      // Loopback never goes through a proxy that the surrounding environment may name.
      {"no_proxy", "localhost,127.0.0.1"},
      {"NO_PROXY", "localhost,127.0.0.1"},
      {"VELMO_SANDBOX_FILES", FilesBase()},
  };
  std::string text;
  for (const auto& [name, value] : settings) text += "export " + name + "='" + value + "'\n";
  WriteTextFile(layout_.environment, text);
  std::cout << "velmo-sandbox is listening on loopback in " << root << "\n"
            << "  update service (HTTPS) stable " << checkPorts_[0] << ", beta " << checkPorts_[1]
            << ", dev " << checkPorts_[2] << "; collector " << collectorPort_
            << "; installer files " << filesPort_ << "\n"
            << "Environment for a run by hand (also in " << layout_.environment.string() << "):\n"
            << text << std::flush;
}

void Sandbox::StopServers() {
  {
    std::lock_guard<std::mutex> lock(stallMutex_);
    stopping_ = true;
  }
  stallWake_.notify_all();
  for (auto& server : checkServers_) {
    if (server) server->stop();
  }
  files_.stop();
  collector_.stop();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void Sandbox::Listen() {
  for (auto& server : checkServers_) {
    httplib::SSLServer* raw = server.get();
    threads_.emplace_back([raw] { raw->listen_after_bind(); });
  }
  threads_.emplace_back([this] { files_.listen_after_bind(); });
  threads_.emplace_back([this] { collector_.listen_after_bind(); });
  // listen_after_bind returns at once when stopped early; wait until every server takes requests.
  for (int round = 0; round < 500; ++round) {
    bool running = files_.is_running() && collector_.is_running();
    for (auto& server : checkServers_) running = running && server->is_running();
    if (running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int Sandbox::Run() {
  // The servers' threads inherit this mask; only the main thread takes the stop signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // The file server's port goes into the CRL addresses of the certificates, so the ports are
  // bound before the signing material is made.
  if (!PrepareFolder() || !MakeTlsMaterial() || !BindServers() || !MakeSigningMaterial()) {
    std::cerr << "velmo-sandbox: could not start\n";
    StopServers();
    return 1;
  }
  Listen();
  WriteEnvironment();

  int signal = 0;
  sigwait(&stopSignals, &signal);
  StopServers();
  std::error_code error;
  std::filesystem::remove(layout_.environment, error);
  std::cout << "velmo-sandbox stopped; its files are in " << layout_.root.string() << "\n"
            << std::flush;
  return 0;
}

}  // namespace

int Serve(const Layout& layout, const std::string& selfPath, const std::string& scriptDir,
          const std::string& installerProgram) {
  Sandbox sandbox(layout, selfPath, scriptDir, installerProgram);
  return sandbox.Run();
}

}  // namespace velmo::sandbox
