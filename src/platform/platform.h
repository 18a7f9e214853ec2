// Everything the core reaches the system through, handed to the application object at start.
#pragma once

#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "platform/trust.h"

namespace velmo::platform {

struct Platform {
  Registry& registry;
  Network& network;
  FileSystem& files;
  ProcessLauncher& processes;
  TrustVerifier& trust;
  Clock& clock;
  RandomSource& random;
  SystemInfo& system;
  CodePages& codePages;
  ThreadFactory& threads;
};

}  // namespace velmo::platform
