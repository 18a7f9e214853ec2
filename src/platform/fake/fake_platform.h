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
};

}  // namespace velmo::fake
