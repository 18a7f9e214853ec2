// One simulated run: the program entry on the fake back-end, driven to its end on the simulated
// clock, and what it left behind for the invariants.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/fake/fake_platform.h"
#include "platform/fake/simulation.h"
#include "scenario.h"

namespace velmo::sim {

// What the invariants look at, taken when the entry has returned and before the process ends.
struct RunView {
  const Scenario& scenario;
  const std::vector<fake::JournalEntry>& journal;
  uint64_t endMs;           // simulated time when the entry returned
  std::set<int> abandoned;  // workers still at work then (the process ends them)
  fake::FakePlatform& fake;
};

struct RunResult {
  std::vector<std::string> findings;  // "invariant: what broke", empty when all held
  std::vector<fake::JournalEntry> journal;
  uint64_t endMs = 0;
};

// Runs the scenario as the program entry does: builds the application object on the fake
// back-end, makes the run, and ends the process when the entry returns (a worker still at work is
// stopped there). The invariants are checked in between.
RunResult RunScenario(const Scenario& scenario);

// The journal, one call a line: simulated time, thread, service and operation, subject, result.
std::string FormatJournal(const std::vector<fake::JournalEntry>& journal);

}  // namespace velmo::sim
