// SPDX-License-Identifier: Apache-2.0
// A demonstration collector: accepts the agent's reports on POST
// /api/report over HTTP (or HTTPS with --cert and --key), prints one line per
// report to standard output (and the whole document with --json), answers
// 200. Invalid JSON gets 400, any other path 404. SIGINT or SIGTERM stop it.
//
//   quill-demo-collector [--listen HOST:PORT] [--cert FILE --key FILE] [--json]
//
// Its first line on standard output, "Listening on URL", comes once the port
// is bound and names the URL to post to; port 0 lets the kernel pick a free
// port, which that line then shows. A port that another program holds is
// never shared: the collector says it cannot listen and exits with status 1.

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

struct Settings {
  std::string Host = "127.0.0.1";
  int Port = 8080;
  std::string CertFile, KeyFile;
  bool PrintJson = false;
};

void usage() {
  std::fprintf(stderr,
               "usage: quill-demo-collector [--listen HOST:PORT] [--cert FILE --key FILE] [--json]\n");
}

// "HOST:PORT" or "[V6HOST]:PORT".
bool parseListen(std::string_view text, Settings& s) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535) return false;
  s.Host = std::string(host);
  s.Port = value;
  return true;
}

bool parseArgs(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--json") {
      s.PrintJson = true;
    } else if (arg == "--listen" && hasValue) {
      if (!parseListen(argv[++i], s)) return false;
    } else if (arg == "--cert" && hasValue) {
      s.CertFile = argv[++i];
    } else if (arg == "--key" && hasValue) {
      s.KeyFile = argv[++i];
    } else {
      return false;
    }
  }
  return s.CertFile.empty() == s.KeyFile.empty();
}

std::string localTime(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(text, n);
}

std::string text(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "?";
}

// The length of a list, "null" for an absent one, "?" for anything else.
std::string count(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return "?";
  if (it->is_null()) return "null";
  return it->is_array() ? std::to_string(it->size()) : "?";
}

std::string reportLine(const nlohmann::json& doc) {
  std::string when = "?";
  auto ts = doc.find("timestamp");
  if (ts != doc.end() && ts->is_number()) {
    when = localTime(static_cast<std::time_t>(ts->get<double>()));
  }
  return "report host=" + text(doc, "hostname") + " ip=" + text(doc, "ip") + " time=" + when +
         " cpu=" + text(doc, "cpu_usage") + " mem=" + text(doc, "mem_usage") +
         " disks=" + count(doc, "disk_usage") + " connections=" + count(doc, "connections") +
         " processes=" + count(doc, "processes");
}

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parseArgs(argc, argv, settings)) {
    usage();
    return 2;
  }

  // The stop signals are taken by one thread with sigwait, so every other
  // thread (the server's included) must have them blocked from the start.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<httplib::Server> server;
  bool tls = !settings.CertFile.empty();
  if (tls) {
    server = std::make_unique<httplib::SSLServer>(settings.CertFile.c_str(), settings.KeyFile.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) {
    std::fprintf(stderr, "quill-demo-collector: cannot load %s and %s\n", settings.CertFile.c_str(),
                 settings.KeyFile.c_str());
    return 1;
  }
  // The answer's head and body go out as two writes; without this the body
  // would wait for the agent's delayed acknowledgement (about 40 ms).
  server->set_tcp_nodelay(true);

  server->Post("/api/report", [&settings](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json doc = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) {
      printLine("invalid report from " + req.remote_addr + ": not a JSON object (" +
                std::to_string(req.body.size()) + " bytes)");
      res.status = 400;
      res.set_content("invalid JSON\n", "text/plain");
      return;
    }
    printLine(reportLine(doc));
    if (settings.PrintJson) printLine(req.body);
    res.status = 200;
    res.set_content("ok\n", "text/plain");
  });

  // cpp-httplib sets SO_REUSEPORT by default, which lets a second listener
  // of the same user bind a port that is already in use, and the kernel then
  // shares the connections between the two: the agent's reports would go in
  // part to the other program. SO_REUSEADDR alone only allows a restart over
  // old connections in TIME_WAIT.
  server->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int port = settings.Port;
  bool bound = port == 0 ? (port = server->bind_to_any_port(settings.Host)) > 0
                         : server->bind_to_port(settings.Host, port);
  if (!bound) {
    std::fprintf(stderr, "quill-demo-collector: cannot listen on %s:%d\n", settings.Host.c_str(),
                 settings.Port);
    return 1;
  }

  std::atomic<bool> done{false}, signalled{false};
  std::thread stopper([&] {
    int signo = 0;
    sigwait(&stopSignals, &signo);
    signalled = true;
    // stop() only acts on a running server; the signal may come before the
    // listening loop has started.
    while (!done) {
      server->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  printLine(std::string("Listening on ") + (tls ? "https" : "http") + "://" +
            (settings.Host.find(':') != std::string::npos ? "[" + settings.Host + "]" : settings.Host) +
            ":" + std::to_string(port) + "/api/report");
  bool served = server->listen_after_bind();
  // Wake the stopper if no signal came (the loop ended on its own), then
  // wait for it so that it never touches the server after this point.
  done = true;
  if (!signalled) ::kill(::getpid(), SIGTERM);
  stopper.join();
  return served ? 0 : 1;
}
