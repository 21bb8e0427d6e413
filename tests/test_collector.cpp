// SPDX-License-Identifier: Apache-2.0
#include "tests/test_collector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace testutil {

// Runs a loopback server on a background thread: either an httplib server that records requests
// and answers them as configured, or a raw accept loop that misbehaves on purpose. Both share one
// State, whose condition variable announces recorded requests, new connections and the stop to
// waiting tests and to handlers holding an answer back. The constructor binds the port before it
// starts the thread, and the destructor wakes every waiter before it joins. A separate helper has
// openssl make the certificates that the TLS server loads.
void PrintTo(const ReceivedRequest& r, std::ostream* os) {
  *os << "{Method=\"" << r.Method << "\", Path=\"" << r.Path << "\", ContentType=\"" << r.ContentType
      << "\", Body=\"" << r.Body << "\", Authorization=\"" << r.Authorization << "\", Expect=\""
      << r.Expect << "\"}";
}

// The options and the port are set before the serving thread starts and only read afterwards, so
// they need no lock. The requests, the connection count and the stopping flag change under the
// mutex.
struct TestCollector::State {
  Options options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ReceivedRequest> requests;
  size_t connections = 0;
  bool stopping = false;
  int port = 0;

  std::unique_ptr<httplib::Server> server;  // Mode::Http
  int listenFd = -1;                        // the other modes
  // A byte written here wakes the polls of the raw loop, which cannot wait on the condition
  // variable. Nothing reads that byte, so every later poll sees the stop too. Both ends stay -1 in
  // Http mode.
  int wakePipe[2] = {-1, -1};
  std::thread thread;

  // Waits until the collector stops or `delay` passes; true when stopping.
  bool sleepUnlessStopping(std::chrono::milliseconds delay) {
    // The predicate matters because recorded requests notify the same variable: without it such a
    // notification would cut the delay short. A stop that came before the call returns true at
    // once.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, delay, [this] { return stopping; });
  }
};

namespace {

using State = TestCollector::State;

// Records the request before any waiting, so waitForRequests can see it while its answer is still
// held back. Then the first case that applies decides: the hang path, the delay, a redirect, the
// final answer.
void answer(State& st, const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard lock(st.mutex);
    st.requests.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body,
                           req.get_header_value("Authorization"), req.get_header_value("Expect")});
  }
  st.changed.notify_all();
  const TestCollector::Options& o = st.options;

  if (req.path == TestCollector::HangPath) {
    // The wait releases the mutex, so other requests can still be recorded. The handler has to
    // return once the collector stops, or joining the serving thread would never finish.
    std::unique_lock lock(st.mutex);
    st.changed.wait(lock, [&] { return st.stopping; });
    res.status = 503;
    return;
  }
  if (o.Delay.count() > 0 && st.sleepUnlessStopping(o.Delay)) {
    res.status = 503;
    return;
  }

  // The path itself tells how far the client has come, so no state per client is needed. With
  // RedirectCount 2, "/api/report" is hop 0 and leads to "/hop/1", that leads to "/hop/2", and hop
  // 2 gets the final answer. Text that is no number leaves hop at 0.
  int hop = 0;
  if (req.path.rfind("/hop/", 0) == 0) {
    std::string_view digits = std::string_view(req.path).substr(5);
    std::from_chars(digits.data(), digits.data() + digits.size(), hop);
  }
  if (hop < o.RedirectCount) {
    std::string next = "/hop/" + std::to_string(hop + 1);
    if (hop + 1 == o.RedirectCount && !o.RedirectTarget.empty()) next = o.RedirectTarget;
    res.status = o.RedirectStatus;
    res.set_header("Location", next);
    return;
  }

  res.status = o.Status;
  if (o.TrickleBody) {
    // httplib calls the provider again for as long as it returns true and the sink is not done.
    // Each call sends five bytes and pauses 50 ms; a stop ends the body properly through done().
    res.set_chunked_content_provider("text/plain", [&st](size_t, httplib::DataSink& sink) {
      if (!sink.is_writable() || !sink.write("tick\n", 5)) return false;  // the client left
      if (st.sleepUnlessStopping(std::chrono::milliseconds(50))) sink.done();
      return true;
    });
    return;
  }
  res.set_content(o.AnswerBody, "text/plain");
}

// Waits until `fd` is readable or the collector is told to stop; true when
// readable.
bool waitReadable(State& st, int fd, int timeoutMs) {
  // The wake pipe is polled along with `fd`, and a stop wins when both are ready. A hangup counts
  // as readable because a read then returns at once. A timeout gives false, and -1 waits without
  // limit.
  pollfd fds[2] = {{fd, POLLIN, 0}, {st.wakePipe[0], POLLIN, 0}};
  int n = ::poll(fds, 2, timeoutMs);
  return n > 0 && (fds[1].revents & POLLIN) == 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0;
}

// Silent with DropClosed: waits like waitReadable for the listener, and
// meanwhile closes the held connections whose client has gone (POLLRDHUP
// reports the client's FIN although nothing is ever read).
bool waitListenerDroppingClosed(State& st, std::vector<int>& held) {
  for (;;) {
    // The list is rebuilt each round because `held` may have shrunk. Slots 0 and 1 are the
    // listener and the wake pipe, so the held connections start at index 2.
    std::vector<pollfd> fds{{st.listenFd, POLLIN, 0}, {st.wakePipe[0], POLLIN, 0}};
    for (int fd : held) fds.push_back({fd, POLLRDHUP, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if ((fds[1].revents & POLLIN) != 0) return false;
    // Closed descriptors must leave `held`: the kernel may give the same number to the next
    // accepted connection, which would then be closed by mistake.
    std::vector<int> open;
    for (size_t i = 2; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        ::close(fds[i].fd);
      } else {
        open.push_back(fds[i].fd);
      }
    }
    held.swap(open);
    if ((fds[0].revents & POLLIN) != 0) return true;
  }
}

// Takes one connection at a time, so in Reset and Garbage mode a client that sends nothing delays
// the next one by up to five seconds.
void serveRaw(State& st) {
  std::vector<int> held;
  const bool dropClosed = st.options.Behaviour == TestCollector::Mode::Silent && st.options.DropClosed;
  while (dropClosed ? waitListenerDroppingClosed(st, held) : waitReadable(st, st.listenFd, -1)) {
    int fd = ::accept4(st.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(st.mutex);
      ++st.connections;
    }
    st.changed.notify_all();
    switch (st.options.Behaviour) {
      case TestCollector::Mode::Silent:
        held.push_back(fd);
        // This continues the accept loop and skips the close after the switch, which keeps the
        // connection open.
        continue;
      case TestCollector::Mode::Reset: {
        char buf[512];
        // Waiting for the first bytes makes the reset hit a client that has begun its exchange,
        // not one that has just connected. After five silent seconds it is sent anyway.
        if (waitReadable(st, fd, 5000)) (void)::read(fd, buf, sizeof buf);
        linger hard{1, 0};  // close with RST instead of FIN
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
        continue;
      }
      case TestCollector::Mode::Garbage: {
        char buf[512];
        if (waitReadable(st, fd, 5000)) (void)::read(fd, buf, sizeof buf);
        // The length sent leaves out the terminating zero. MSG_NOSIGNAL keeps a client that has
        // already left from raising SIGPIPE in the test process.
        static const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\nthis is not TLS\r\n";
        (void)::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::close(fd);
        continue;
      }
      case TestCollector::Mode::Hangup:
      case TestCollector::Mode::Http:
        break;
    }
    ::close(fd);
  }
  for (int fd : held) ::close(fd);
}

int listenRaw(State& st) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port stays 0, so the kernel picks a free one, and getsockname then writes the chosen
  // number back into `addr`.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  st.listenFd = fd;
  return ntohs(addr.sin_port);
}

}  // namespace

TestCollector::TestCollector() : TestCollector(Options{}) {}

// A failure shows only in port(), which is then 0 or -1: the constructor returns early without a
// thread, and the destructor checks each part before it touches it.
TestCollector::TestCollector(Options options) : state_(std::make_shared<State>()) {
  State& st = *state_;
  st.options = std::move(options);
  if (st.options.Behaviour != Mode::Http) {
    if (::pipe2(st.wakePipe, O_CLOEXEC) != 0) return;
    st.port = listenRaw(st);
    // The socket is listening already, so a client that connects before the thread's first poll
    // waits in the backlog.
    if (st.port > 0) st.thread = std::thread([&st] { serveRaw(st); });
    return;
  }
  if (st.options.Tls) {
    st.server = std::make_unique<httplib::SSLServer>(st.options.CertFile.c_str(),
                                                     st.options.KeyFile.c_str());
  } else {
    st.server = std::make_unique<httplib::Server>();
  }
  if (!st.server->is_valid()) return;
  // A client that keeps its connection open must not hold the stop for long.
  st.server->set_keep_alive_timeout(st.options.KeepAlive.count());
  // One handler takes every path of the four methods below; answer() tells the paths apart.
  auto handler = [&st](const httplib::Request& req, httplib::Response& res) { answer(st, req, res); };
  st.server->Get(".*", handler);
  st.server->Post(".*", handler);
  st.server->Put(".*", handler);
  st.server->Delete(".*", handler);
  st.port = st.server->bind_to_any_port("127.0.0.1");
  if (st.port <= 0) return;
  st.thread = std::thread([&st] { st.server->listen_after_bind(); });
  // The server's stop() does nothing until its loop runs, so a collector
  // destroyed at once would never stop: return only once it is serving.
  for (int i = 0; i < 5000 && !st.server->is_running(); ++i) {
    // At most 5000 rounds, about five seconds or more, so a server that never starts does not hang
    // the test here.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The flag is set under the mutex so that a waiter between its check and its sleep cannot miss it.
// The descriptors are closed only after the join, because the raw loop polls them until it ends.
TestCollector::~TestCollector() {
  State& st = *state_;
  {
    std::lock_guard lock(st.mutex);
    st.stopping = true;
  }
  st.changed.notify_all();
  if (st.server) st.server->stop();
  if (st.wakePipe[1] >= 0) (void)::write(st.wakePipe[1], "x", 1);
  if (st.thread.joinable()) st.thread.join();
  for (int fd : {st.listenFd, st.wakePipe[0], st.wakePipe[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

int TestCollector::port() const { return state_->port; }

std::string TestCollector::url(const std::string& path) const {
  return std::string(state_->options.Tls ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(state_->port) + path;
}

std::vector<ReceivedRequest> TestCollector::requests() const {
  // The caller gets a copy, which stays unchanged while further requests arrive.
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

size_t TestCollector::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

bool TestCollector::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Counts from the collector's start, so requests recorded before the call satisfy it at once.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

TestCertificates makeTestCertificates(const std::filesystem::path& dir, const std::string& serverName) {
  auto path = [&](const char* name) { return (dir / name).string(); };
  bool isAddress = serverName.find_first_not_of("0123456789.:") == std::string::npos;
  {
    std::ofstream ext(path("server.ext"));
    ext << "basicConstraints=CA:FALSE\n"
        << "extendedKeyUsage=serverAuth\n"
        << "subjectAltName=" << (isAddress ? "IP:" : "DNS:") << serverName << "\n";
  }
  // With -nodes the keys are stored unencrypted, so nothing stops to ask for a passphrase.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  // The order matters: the last command signs the request made by the second with the authority
  // made by the first.
  const std::string commands[] = {
      "openssl req -x509 " + key + "-keyout '" + path("ca.key") + "' -out '" + path("ca.pem") +
          "' -days 2 -subj '/CN=Quill Test CA'",
      "openssl req " + key + "-keyout '" + path("server.key") + "' -out '" + path("server.csr") +
          "' -subj '/CN=" + serverName + "'",
      "openssl x509 -req -in '" + path("server.csr") + "' -CA '" + path("ca.pem") + "' -CAkey '" +
          path("ca.key") + "' -set_serial 2 -days 2 -extfile '" + path("server.ext") + "' -out '" +
          path("server.pem") + "'",
  };
  for (const std::string& command : commands) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return {};
  }
  return {path("ca.pem"), path("server.pem"), path("server.key")};
}

}  // namespace testutil
