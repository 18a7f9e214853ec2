#include "run.h"

#include <cstdio>
#include <sstream>

#include "app/velmo_update_app.h"
#include "invariants.h"
#include "platform/win_codes.h"
#include "util/text.h"

namespace velmo::sim {

namespace {

void Prepare(const Scenario& s, fake::FakePlatform& fake, fake::Simulation& simulation) {
  for (const std::u16string& hive : s.userHives) fake.registry.AddUserHive(hive);
  for (const StoredValue& value : s.registry) {
    fake.registry.SetRaw(value.root, value.path, value.name, value.type, value.data);
  }
  fake.clock.SetNow(s.now);
  fake.random.QueueRandom(s.startRandom);
  fake.system.elevated = s.elevated;
  fake.system.lock = s.lock;
  fake.system.hostAddress = s.hostAddress;

  const platform::HttpPostResult answer = s.checkAnswered
                                              ? platform::HttpPostResult{true, 0, s.checkBody}
                                              : platform::HttpPostResult{false, s.checkError, {}};
  for (const std::u16string* host :
       {&s.settings.updateHostStable, &s.settings.updateHostBeta, &s.settings.updateHostDev}) {
    fake.network.SetPostAnswer(u"https://" + *host + u"/version/update/check_update", answer);
  }
  fake.network.SetPostAnswer(
      kCollectorUrl, s.collectorAnswers
                         ? platform::HttpPostResult{true, 0, "stored"}
                         : platform::HttpPostResult{false, platform::kInternetCannotConnect, {}});
  for (const auto& [url, content] : s.urls) fake.network.SetUrl(url, content);
  for (const auto& [index, trust] : s.trust) fake.trust.answers[index] = trust;
  for (const InstallerExit& exit : s.installerExits) {
    fake.processes.QueueExit(exit.code, exit.runMs);
  }
  for (const fake::PlannedFault& fault : s.faults) simulation.PlanFault(fault);
}

}  // namespace

RunResult RunScenario(const Scenario& scenario) {
  RunResult result;
  // Declared first, so it outlives the threads of the platform.
  fake::Simulation simulation;
  fake::FakePlatform fake;
  fake.Attach(simulation);
  Prepare(scenario, fake, simulation);

  // Whatever happens below, the process ends before the platform goes (which joins its threads).
  struct EndOfProcess {
    fake::Simulation& simulation;
    ~EndOfProcess() { simulation.EndProcess(); }
  } endOfProcess{simulation};

  platform::Platform view = fake.View();
  {
    CVelmoUpdateApp app(view, scenario.settings);
    app.InitInstance(scenario.arguments);
    // As the program entry: a worker still at work when the run is over is never waited for.
    const bool running = view.threads.AnyRunning();
    result.endMs = simulation.NowMs();
    result.journal = simulation.Journal();
    // A call the process ended in took no effect, as after a power cut; only an installer it
    // ended in was started all the same.
    std::vector<fake::JournalEntry> returned;
    for (const fake::JournalEntry& entry : result.journal) {
      if (entry.returned) {
        returned.push_back(entry);
      } else if (entry.service == fake::Service::kProcesses) {
        returned.push_back(entry);
        returned.back().ok = false;
      }
    }
    const std::vector<int> unfinished = simulation.UnfinishedThreads();
    RunView run{scenario, returned, result.endMs,
                std::set<int>(unfinished.begin(), unfinished.end()), fake};
    result.findings = CheckInvariants(run);
    if (running != !unfinished.empty()) {
      result.findings.push_back(
          "the thread factory and the simulation disagree on running workers");
    }
  }
  return result;
}

std::string FormatJournal(const std::vector<fake::JournalEntry>& journal) {
  std::ostringstream out;
  for (const fake::JournalEntry& entry : journal) {
    char time[32];
    std::snprintf(time, sizeof time, "%10.3fs", static_cast<double>(entry.timeMs) / 1000.0);
    out << time << " "
        << (entry.thread == 0 ? "main    " : "worker " + std::to_string(entry.thread)) << " "
        << fake::ServiceName(entry.service) << "." << entry.operation << " #" << entry.call;
    if (!entry.subject.empty()) out << " " << Utf16ToUtf8(entry.subject);
    if (entry.service == fake::Service::kRegistry &&
        std::string_view(entry.operation) == "SetValue") {
      out << " = "
          << ValueText(entry.extra, std::vector<uint8_t>(entry.data.begin(), entry.data.end()));
    } else if (!entry.data.empty()) {
      std::string data = entry.data.substr(0, 300);
      for (char& c : data) {
        if (static_cast<unsigned char>(c) < 0x20) c = '.';
      }
      out << " [" << data << (entry.data.size() > 300 ? "..." : "") << "]";
    }
    out << " -> " << (entry.ok ? "ok" : "failed") << " " << entry.code;
    if (entry.fault == fake::FaultKind::kFail) out << "  FAULT: fails";
    if (entry.fault == fake::FaultKind::kHang) out << "  FAULT: hangs";
    if (!entry.returned) out << "  (the process ended in this call)";
    out << "\n";
  }
  return out.str();
}

}  // namespace velmo::sim
