// SPDX-License-Identifier: Apache-2.0
// The agent's entry point: start-up in a fixed order, then the loop until
// SIGINT or SIGTERM.
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "agent/command_line.h"
#include "agent/cycle.h"
#include "agent/delivery.h"
#include "agent/environment.h"
#include "agent/loop.h"
#include "agent/log.h"
#include "agent/notify.h"
#include "agent/privileges.h"
#include "readings/cpu_memory.h"
#include "readings/host_identity.h"

int main(int argc, char** argv) {
  // An option is answered before anything else happens: no log line, no
  // report.
  const auto answer = [](int fd, const std::string& text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  switch (agent::classifyArguments(argc, argv)) {
    case agent::Invocation::Help:
      return answer(STDOUT_FILENO, agent::usageText()) ? 0 : 1;
    case agent::Invocation::Version:
      return answer(STDOUT_FILENO, agent::versionText()) ? 0 : 1;
    case agent::Invocation::Usage:
      (void)answer(STDERR_FILENO, agent::usageText());
      return 2;
    case agent::Invocation::Run:
      break;
  }

  // The password leaves the command line first: the kernel shows every local
  // user /proc/PID/cmdline from this process's memory. Nor may a core dump
  // or another user's ptrace reach it.
  std::string serverURL(agent::ServerURL);
  const bool urlGiven = argc >= 2;
  if (urlGiven) {
    serverURL = argv[1];  // taken as given, even empty; the rest is ignored
    agent::hidePassword(argv[1]);
  }
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  // A cycle's large blocks (the connection records, the report's JSON) come
  // and go every few seconds. A fixed threshold keeps them in their own
  // mappings, returned to the kernel when freed; glibc's default raises the
  // threshold after the first such free and then keeps tens of MiB of freed
  // heap resident on a host with tens of thousands of sockets.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  // A collector that resets its connection must not end the agent.
  ::signal(SIGPIPE, SIG_IGN);

  // The one look at the environment: from here on the agent is handed what
  // it found.
  const agent::Environment env = agent::readEnvironment();

  // Without an argument, the service manager's credential: the URL, with
  // any password, never shows on a command line.
  if (!urlGiven && !env.CredentialsDirectory.empty()) {
    auto url = agent::readCollectorCredential(env.CredentialsDirectory);
    if (url) {
      serverURL = std::move(*url);
    } else {
      agent::logLine("Cannot read the collector URL: " + url.error().Message);
    }
  }

  const std::string hostName = readings::readHostName();
  agent::logLine(agent::startupMessage(hostName, serverURL));
  // Before the first thread: capabilities are each thread's own.
  (void)agent::settlePrivileges(env);

  agent::HttpClient client;

  auto ticker = agent::Ticker::start(agent::PerfInterval);
  if (!ticker) {
    agent::logLine("Cannot start the report timer: " + ticker.error().Message);
    return 1;
  }

  // The first processor sample only sets the baseline for the first cycle.
  (void)readings::sampleCpuPercent(env.Tree);

  // From here on SIGINT and SIGTERM only request a stop. Without that the
  // agent cannot stop in order: a signal at its default effect would end it
  // in the middle of a delivery, with no shutdown line. It gives up instead,
  // as without its timer, and the service manager starts it again.
  auto stopFd = agent::openStopSignals();
  if (!stopFd) {
    agent::logLine("Cannot watch for stop signals: " + stopFd.error().Message);
    return 1;
  }
  const agent::Notifier notifier(env.NotifySocket);
  notifier.ready();

  // The readings, and the memory the cycles hand on to each other (see
  // agent/cycle_memory.h), held by the loop for the run.
  const agent::CycleSources sources = agent::CycleSources::host(env.Tree);
  agent::runLoop(*ticker, stopFd->get(), [&] {
    agent::runCycle(hostName, sources, [&](std::string_view b) { agent::deliverReport(client, serverURL, b); });
    notifier.watchdog();
  });

  agent::logLine("Shutting down agent...");
  notifier.stopping();
  ticker->stop();
  return 0;
}
