#include "run.h"

#include <cstdio>
#include <deque>
#include <sstream>

#include "app/velmo_update_app.h"
#include "invariants.h"
#include "platform/win_codes.h"
#include "util/text.h"

namespace velmo::sim {

namespace {

void Prepare(const Scenario& s, fake::FakePlatform& fake) {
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
}

MachineBefore LookAtMachine(fake::FakePlatform& fake, const Scenario& scenario, int64_t now) {
  MachineBefore before;
  before.now = now;
  const std::u16string clients =
      std::u16string(kClientsBase) + std::u16string(SelectedChannel(scenario).appGuid);
  auto bytes = [&](const char16_t* name) {
    const fake::RegValue* value =
        fake.registry.Find(platform::RootKey::kLocalMachine, clients, name);
    return value == nullptr ? std::string() : std::string(value->data.begin(), value->data.end());
  };
  before.failures = bytes(u"failures");
  before.lastTrial = bytes(u"last_trial");
  for (const std::u16string& path : fake.files.Files()) before.files.insert(path);
  for (const std::u16string& path : fake.files.Directories()) before.folders.insert(path);
  return before;
}

// One start of the updater on the machine as it is, with its own simulation.
ProcessRecord RunProcess(const Scenario& scenario, fake::FakePlatform& fake,
                         fake::Simulation& simulation, const MachineBefore& before,
                         std::vector<std::string>& findings, const std::string& label) {
  ProcessRecord record;
  // Whatever happens below, the process ends before anything else goes.
  struct EndOfProcess {
    fake::Simulation& simulation;
    ~EndOfProcess() { simulation.EndProcess(); }
  } endOfProcess{simulation};

  platform::Platform view = fake.View();
  CVelmoUpdateApp app(view, scenario.settings);
  app.InitInstance(scenario.arguments);
  // As the program entry: a worker still at work when the run is over is never waited for.
  const bool running = view.threads.AnyRunning();
  record.endMs = simulation.NowMs();
  record.journal = simulation.Journal();
  // A call the process ended in took no effect, as after a power cut; only an installer it
  // ended in was started all the same.
  std::vector<fake::JournalEntry> returned;
  for (const fake::JournalEntry& entry : record.journal) {
    if (entry.returned) {
      returned.push_back(entry);
    } else if (entry.service == fake::Service::kProcesses) {
      returned.push_back(entry);
      returned.back().ok = false;
    }
  }
  const std::vector<int> unfinished = simulation.UnfinishedThreads();
  const RunView run{
      scenario, before, returned, record.endMs, std::set<int>(unfinished.begin(), unfinished.end()),
      fake};
  for (const std::string& finding : CheckInvariants(run)) findings.push_back(label + finding);
  if (running != !unfinished.empty()) {
    findings.push_back(label + "the thread factory and the simulation disagree on running workers");
  }
  return record;
}

std::string FormatEntry(const fake::JournalEntry& entry) {
  std::ostringstream out;
  char time[32];
  std::snprintf(time, sizeof time, "%10.3fs", static_cast<double>(entry.timeMs) / 1000.0);
  out << time << " " << (entry.thread == 0 ? "main    " : "worker " + std::to_string(entry.thread))
      << " " << fake::ServiceName(entry.service) << "." << entry.operation << " #" << entry.call;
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
  return out.str();
}

}  // namespace

RunResult RunScenario(const Scenario& scenario) {
  RunResult result;
  // Declared first, so that they outlive the threads of the platform.
  std::deque<fake::Simulation> simulations;
  fake::FakePlatform fake;
  Prepare(scenario, fake);

  int64_t now = scenario.now;
  for (size_t process = 0; process <= scenario.restarts.size(); ++process) {
    simulations.emplace_back();
    fake::Simulation& simulation = simulations.back();
    fake.Attach(simulation);
    if (process == 0) {
      for (const fake::PlannedFault& fault : scenario.faults) simulation.PlanFault(fault);
    } else {
      const Scenario::Restart& restart = scenario.restarts[process - 1];
      now += static_cast<int64_t>(result.processes.back().endMs / 1000) + restart.seconds;
      fake.clock.SetNow(now);
      fake.random.QueueRandom(restart.startRandom);
    }
    const MachineBefore before = LookAtMachine(fake, scenario, now);
    const std::string label =
        scenario.restarts.empty() ? "" : "run " + std::to_string(process + 1) + ": ";
    result.processes.push_back(
        RunProcess(scenario, fake, simulation, before, result.findings, label));
  }
  return result;
}

std::string FormatJournal(const RunResult& result) {
  std::ostringstream out;
  for (size_t process = 0; process < result.processes.size(); ++process) {
    if (result.processes.size() > 1) out << "run " << process + 1 << ":\n";
    for (const fake::JournalEntry& entry : result.processes[process].journal) {
      out << FormatEntry(entry);
    }
    out << "  the entry returned at " << result.processes[process].endMs << " ms\n";
  }
  return out.str();
}

}  // namespace velmo::sim
