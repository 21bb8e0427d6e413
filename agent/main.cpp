// SPDX-License-Identifier: Apache-2.0
// The agent's entry point: start-up in a fixed order, then the loop until
// SIGINT or SIGTERM.
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "agent/collector_url.h"
#include "agent/command_line.h"
#include "agent/cycle.h"
#include "agent/delivery.h"
#include "agent/environment.h"
#include "agent/loop.h"
#include "agent/log.h"
#include "agent/notify.h"
#include "agent/owner_source.h"
#include "agent/privileges.h"
#include "agent/syscall_filter.h"
#include "agent/workers.h"
#include "agent/trusted_roots.h"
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

  // Before any thread: where a runtime's profile refuses clone3 with EPERM,
  // this makes glibc start threads with clone instead. Where the kernel takes
  // no filter, no runtime can refuse clone3 either.
  (void)agent::answerClone3WithEnosys();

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

  // Parsed once: every cycle posts to, and every line names, what this parse
  // found.
  const agent::CollectorURL target(std::move(serverURL));
  const std::string hostName = readings::readHostName();
  agent::logLine(agent::startupMessage(hostName, target));
  if (!target.parsed()) agent::logLine("Cannot parse the collector URL: " + target.problem());
  // Connected while the agent is still who it was started as: the service
  // manager's socket may take only root's datagrams.
  const agent::Notifier notifier(env.NotifySocket);
  // Before the first thread: capabilities are each thread's own.
  (void)agent::settlePrivileges(env);
  // With the privileges as they stay, before any thread and the system call
  // filter: the BPF program is loaded now or never.
  (void)agent::settleOwnerSource(env.Tree);
  // With the privileges the cycles will have: whether the kernel answers
  // the socket diagnostics, or the tables are read as text.
  if (std::optional<std::string> note = agent::socketTableNote(env.Tree)) agent::logLine(*note);

  // The portable build carries its own libcurl: it verifies against the
  // host's bundle of trusted roots, found where the host's layout keeps it.
  agent::DeliveryOptions deliveryOptions;
  deliveryOptions.CAFile = agent::hostTrustedRoots();
  agent::HttpClient client(deliveryOptions);
  if (!client.problem().empty()) {
    agent::logLine("Cannot deliver reports safely: " + client.problem());
    return 1;
  }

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
  notifier.ready();

  // The readings, and the memory the cycles hand on to each other (see
  // agent/cycle_memory.h), held by the loop for the run.
  const agent::CycleSources sources = agent::CycleSources::host(env.Tree);

  // Start-up is over: from here on the agent makes only the calls its cycle
  // needs, and the kernel refuses every other (ptrace, mount, execve, ...).
  // Whatever only start-up does belongs above this line.
  if (!env.SyscallFilter) {
    agent::logLine("The system call filter is off (QUILL_SYSCALL_FILTER=off)");
  } else if (base::Status confined = agent::confineSystemCalls(); !confined.ok()) {
    agent::logLine("Cannot confine system calls: " + confined.error().Message);
  }
  agent::runLoop(*ticker, stopFd->get(), [&] {
    agent::runCycle(hostName, sources, [&](std::string_view b) { agent::deliverReport(client, target, b); });
    notifier.watchdog();
  });

  agent::logLine("Shutting down agent...");
  notifier.stopping();
  ticker->stop();
  return 0;
}
