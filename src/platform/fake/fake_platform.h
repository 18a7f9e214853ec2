// The whole fake back-end in one object, for unit tests.
#pragma once

#include "platform/fake/files.h"
#include "platform/fake/network.h"
#include "platform/fake/process.h"
#include "platform/fake/registry.h"
#include "platform/fake/system.h"
#include "platform/platform.h"

namespace velmo::fake {

struct FakePlatform {
  FakeRegistry registry;
  FakeNetwork network;
  FakeFileSystem files;
  FakeProcessLauncher processes;
  FakeTrustVerifier trust;
  FakeClock clock;
  FakeRandom random;
  FakeSystem system;
  FakeCodePages codePages;
  FakeThreadFactory threads;

  platform::Platform View() {
    return {registry, network, files, processes, trust, clock, random, system, codePages, threads};
  }

  // Puts every service on the simulation's clock, faults and journal. The simulation must
  // outlive this object (its threads are joined when `threads` goes).
  void Attach(Simulation& simulation) {
    registry.simulation = &simulation;
    network.simulation = &simulation;
    files.simulation = &simulation;
    processes.simulation = &simulation;
    trust.simulation = &simulation;
    clock.simulation = &simulation;
    random.simulation = &simulation;
    system.simulation = &simulation;
    threads.simulation = &simulation;
  }
};

}  // namespace velmo::fake
