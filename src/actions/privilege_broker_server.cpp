/*
 * Runs the root-side broker: runBrokerService builds the real operations, opens a BrokerServer and
 * runs serve() on a listener thread while the main thread waits for a stop signal or for serve()
 * to return. open() prepares the parent directory, takes an exclusive flock on a sibling ".lock"
 * file, replaces a stale socket and binds a SEQPACKET listener. serve() admits up to
 * kMaxConnections at once, counted in active_ under mutex_, and gives each accepted connection a
 * detached thread that checks the peer uid, reads one message, answers through answerBrokerMessage
 * and closes. stop() sets stopping_, writes the eventfd to break poll and wakes slotFreed_
 * waiters; the destructor waits for active_ to reach zero.
 */
#include "actions/privilege_broker_server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "actions/privilege_broker_operations.h"
#include "base/unique_fd.h"
#include "core/log.h"
#include "core/runners.h"
#include "platform/power.h"
#include "platform/service_manager.h"
#include "platform/service_notify.h"
#include "platform/stop_signals.h"

namespace qv::broker {
namespace {

constexpr std::string_view kLogComponent = "broker";

// The passwd's string fields point into `storage`, so that buffer must outlive any use of them;
// callers here read only the numeric pw_uid and pw_gid.
std::optional<struct passwd> lookUser(const std::string& name, std::string& storage) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A fixed 16 KiB buffer; an entry that needs more makes getpwnam_r fail with ERANGE, and the
  // user then counts as not found.
  storage.assign(16384, '\0');
  if (::getpwnam_r(name.c_str(), &pw, storage.data(), storage.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return pw;
}

// Same reentrant lookup for a group, but only the gid is returned, so the buffer can stay local.
std::optional<gid_t> lookGroup(const std::string& name) {
  struct group gr {};
  struct group* found = nullptr;
  std::string storage(16384, '\0');
  if (::getgrnam_r(name.c_str(), &gr, storage.data(), storage.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return gr.gr_gid;
}

// Directory part of a path: "/run/qvwarden-broker/broker.sock" gives "/run/qvwarden-broker",
// "/sock" gives "/", and "sock" gives ".".
std::string parentDirectory(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Opens the directory without following a symlink and checks and changes that descriptor, so the
// ownership test, fchown and fchmod all act on the same inode. It is refused unless root owns it
// and it is neither world-writable nor sticky; one that passes is set to root:group 0750.
Status prepareDirectory(const std::string& dir, gid_t group) {
  // EEXIST is accepted because an existing directory goes through the same checks below.
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST)
    return failErrno("create broker directory " + dir, errno);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return failErrno("open broker directory " + dir, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failErrno("inspect broker directory " + dir, errno);
  if (info.st_uid != 0 || (info.st_mode & (S_IWOTH | S_ISVTX)) != 0) {
    // Never take over a shared directory such as /tmp.
    return fail("broker directory " + dir + " is not a private root-owned directory");
  }
  if (::fchown(fd.get(), 0, group) != 0) return failErrno("own broker directory " + dir, errno);
  if (::fchmod(fd.get(), 0750) != 0) return failErrno("protect broker directory " + dir, errno);
  return ok();
}

// One message, one write; only an answer longer than that (the socket owner
// table) goes as segments, all of them within `timeoutMs`. A failed write has
// nobody left to tell: the client sees the close before a whole answer.
void sendAnswer(int fd, std::string_view answer, int timeoutMs) {
  // A short answer goes in one send, bounded by the SO_SNDTIMEO that serveConnection already set.
  if (answer.size() <= kResponseLimit) {
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    return;
  }
  // One deadline covers all segments: each pass sets SO_SNDTIMEO to the time left, so a slow
  // reader cannot stretch the total past timeoutMs. With 5000 ms and 1.2 s already spent, left is
  // 3,800,000 µs and tv becomes {3, 800000}.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!answer.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    timeval tv{static_cast<time_t>(left.count() / 1'000'000),
               static_cast<suseconds_t>(left.count() % 1'000'000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) return;
    std::string_view segment = answer.substr(0, kResponseLimit);
    ssize_t sent;
    do {
      sent = ::send(fd, segment.data(), segment.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // A short or failed send, a timeout included, abandons the remaining segments.
    if (sent != static_cast<ssize_t>(segment.size())) return;
    answer.remove_prefix(segment.size());
  }
}

}  // namespace

// The environment setting wins only when it is non-empty; an empty value falls back to the default
// path.
std::string brokerSocketPath() {
  const char* set = std::getenv(std::string(kSocketPathSetting).c_str());
  if (set != nullptr && *set != '\0') return set;
  return std::string(kDefaultSocketPath);
}

// Root is always served. A found agent user adds its uid and picks the group (its named group,
// else its primary gid). The extra peer user adds its uid and supplies the group only when no
// agent user was found; with neither, group stays 0.
BrokerServerOptions brokerServerOptions() {
  BrokerServerOptions options;
  options.socketPath = brokerSocketPath();
  options.servedUids.push_back(0);
  // One buffer serves both lookups; only numeric fields are copied out before it is reused.
  std::string storage;
  std::optional<gid_t> group;
  if (auto agent = lookUser(std::string(kAgentUserName), storage)) {
    options.servedUids.push_back(agent->pw_uid);
    group = lookGroup(std::string(kAgentUserName));
    if (!group) group = agent->pw_gid;
  }
  const char* extra = std::getenv(std::string(kPeerUserSetting).c_str());
  if (extra != nullptr && *extra != '\0') {
    if (auto user = lookUser(extra, storage)) {
      options.servedUids.push_back(user->pw_uid);
      if (!group) group = user->pw_gid;
    }
  }
  options.group = group.value_or(0);
  return options;
}

std::string answerBrokerMessage(std::string_view message, bool truncated,
                                BrokerExecutor& executor) {
  BrokerResponse response;
  // Rejected before decoding: a truncated receive, an empty message or one over kRequestLimit
  // bytes all get the same fixed text, and the executor is not called.
  if (truncated || message.empty() || message.size() > kRequestLimit) {
    response.output = std::string(kInvalidOrOversized);
    return encodeBrokerResponse(response);
  }
  auto request = decodeBrokerRequest(message);
  if (!request) {
    response.output = std::string(kInvalidEncoding);
    return encodeBrokerResponse(response);
  }
  // Decoding and validation both come before the executor, so execute() only ever sees requests
  // that passed validateBrokerRequest.
  if (Status valid = validateBrokerRequest(*request); !valid) {
    response.output = std::move(valid.error().message);
    return encodeBrokerResponse(response);
  }
  BrokerResponse done = executor.execute(*request);
  response.ok = done.ok;
  // Only an operation whose limit equals kResponseLimit has its output cut by boundedBrokerOutput;
  // any other output passes whole, and the encoder is given the same limit.
  const size_t limit = brokerResponseLimit(request->op);
  // The table is bounded by its own encoding; cutting it would only break it.
  response.output =
      limit == kResponseLimit ? boundedBrokerOutput(done.output) : std::move(done.output);
  return encodeBrokerResponse(response, limit);
}

BrokerServer::BrokerServer(BrokerServerOptions options, BrokerExecutor& executor)
    : options_(std::move(options)), executor_(executor) {}

// stop() comes first so that serve() returns and admits nothing more; the wait then lasts until
// every detached connection thread, which uses this object's mutex_, active_ and executor, has
// finished.
BrokerServer::~BrokerServer() {
  stop();
  {
    // Connections hold a reference to the executor; their work is bounded
    // by the runner's time limit and the request receive timeout.
    std::unique_lock lock(mutex_);
    slotFreed_.wait(lock, [&] { return active_ == 0; });
  }
  // The path is removed while the lock is still held, so it can never be the
  // socket of a broker that started after us.
  if (listenFd_) ::unlink(options_.socketPath.c_str());
  listenFd_.reset();
  wakeFd_.reset();
  lockFd_.reset();
}

Result<std::unique_ptr<BrokerServer>> BrokerServer::open(BrokerServerOptions options,
                                                         BrokerExecutor& executor) {
  sockaddr_un addr{};
  // sun_path must hold the path and its terminating NUL, so a path of sizeof(sun_path) bytes or
  // more is refused.
  if (options.socketPath.empty() || options.socketPath.size() >= sizeof(addr.sun_path)) {
    return fail("create broker socket: the path is empty or too long");
  }
  // The object exists before anything is acquired, so each early return lets the destructor
  // release whatever was taken up to that point.
  std::unique_ptr<BrokerServer> server(new BrokerServer(std::move(options), executor));
  const std::string& path = server->options_.socketPath;
  std::string dir = parentDirectory(path);
  if (auto st = prepareDirectory(dir, server->options_.group); !st)
    return std::unexpected(st.error());

  std::string lockPath = path + ".lock";
  // The lock file sits beside the socket and stays there. The flock is held for the object's
  // lifetime through lockFd_, and LOCK_NB makes a second broker fail at once instead of waiting.
  server->lockFd_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!server->lockFd_) return failErrno("create broker socket: open lock " + lockPath, errno);
  if (::flock(server->lockFd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return fail("create broker socket: another broker instance holds " + lockPath);
    return failErrno("create broker socket: lock " + lockPath, errno);
  }
  // We hold the lock, so whatever sits at the path is left over from a broker
  // that has gone; only a socket is ever removed.
  struct stat st {};
  // lstat does not follow a symlink, so a link at the path is refused as not being a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return fail("create broker socket: " + path + " exists and is not a socket");
    if (::unlink(path.c_str()) != 0)
      return failErrno("create broker socket: remove stale " + path, errno);
  }

  // stop() writes to this eventfd; its readability is what ends serve()'s untimed poll.
  server->wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!server->wakeFd_) return failErrno("create broker socket: eventfd", errno);
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return failErrno("create broker socket", errno);
  addr.sun_family = AF_UNIX;
  // Copies the terminating NUL as well; the length check above guarantees that it fits.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // errno is saved before the descriptor is closed, since closing could overwrite it.
    int err = errno;
    fd.reset();
    return failErrno("create broker socket: bind " + path, err);
  }
  server->listenFd_ = std::move(fd);  // from here on the destructor removes the path
  // Ownership and mode are set by path after bind; 0660 lets members of the group connect.
  if (::chown(path.c_str(), 0, server->options_.group) != 0)
    return failErrno("create broker socket: own", errno);
  if (::chmod(path.c_str(), 0660) != 0) return failErrno("create broker socket: protect", errno);
  // The backlog is the same number as the concurrency cap.
  if (::listen(server->listenFd_.get(), static_cast<int>(kMaxConnections)) != 0)
    return failErrno("create broker socket: listen", errno);
  return server;
}

void BrokerServer::stop() {
  // stopping_ is set before the wake, so serve() sees it whichever check it reaches first;
  // repeated calls only add to the eventfd counter.
  stopping_.store(true);
  if (wakeFd_) {
    uint64_t one = 1;
    (void)!::write(wakeFd_.get(), &one, sizeof(one));
  }
  // Wakes serve() if it is blocked waiting for a free slot rather than in poll.
  slotFreed_.notify_all();
}

Status BrokerServer::serve() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Back-pressure: with all 8 slots in use the loop stops accepting here until a connection
      // thread decrements active_ and notifies.
      slotFreed_.wait(lock, [&] { return stopping_.load() || active_ < kMaxConnections; });
      if (stopping_.load()) return ok();
    }
    pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    // No timeout: only a pending connection, a listener error or stop()'s eventfd write wakes it.
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("accept broker socket", errno);
    }
    // Stopping takes precedence over a pending connection; the eventfd is never read, so once
    // written it stays readable.
    if (stopping_.load() || (fds[1].revents & POLLIN) != 0) return ok();
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
      return fail("accept broker socket: listener failed");
    if ((fds[0].revents & POLLIN) == 0) continue;
    UniqueFd conn(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      int err = errno;
      // A client that gave up before we took it, or a short resource squeeze.
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO || err == EMFILE ||
          err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        continue;
      }
      // Any other accept error ends serve() with an error, which runBrokerService logs before
      // exiting with status 1.
      return failErrno("accept broker socket", err);
    }
    // Checked again because stop() may have run during accept; the accepted socket then closes
    // with its UniqueFd.
    if (stopping_.load()) return ok();
    {
      std::lock_guard lock(mutex_);
      // Counted before the thread starts, so the admission wait and the destructor see the new
      // connection immediately.
      ++active_;
    }
    // Detached: the thread's completion is tracked only through active_ and slotFreed_.
    std::thread([this, conn = std::move(conn)]() mutable {
      serveConnection(std::move(conn));
      std::lock_guard lock(mutex_);
      --active_;
      slotFreed_.notify_all();
    }).detach();
  }
}

void BrokerServer::serveConnection(UniqueFd conn) {
  const int fd = conn.get();
  ucred peer{};
  socklen_t len = sizeof(peer);
  // The credentials must come back whole (len equals sizeof(ucred)), and the uid must match one of
  // servedUids.
  bool served = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && len == sizeof(peer);
  if (served) {
    served = false;
    for (uid_t uid : options_.servedUids) served = served || peer.uid == uid;
  }
  if (!served) return;  // not one of ours: it gets no answer at all
  // Milliseconds are split into seconds and microseconds: 5000 gives {5, 0} and 2500 gives {2,
  // 500000}. The receive timeout bounds how long a silent client can hold a slot.
  timeval tv{options_.requestTimeoutMs / 1000, (options_.requestTimeoutMs % 1000) * 1000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

  // One byte over the limit, so an oversized message is visible: n of kRequestLimit+1 or a set
  // MSG_TRUNC marks it bad.
  char buffer[kRequestLimit + 1];
  iovec iov{buffer, sizeof(buffer)};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, 0);
  } while (n < 0 && errno == EINTR);
  // A close (n == 0) or a timeout (n < 0) also counts as bad and still gets the fixed refusal
  // answer.
  bool bad = n <= 0 || (msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > kRequestLimit;
  std::string answer = answerBrokerMessage(
      bad ? std::string_view{} : std::string_view(buffer, static_cast<size_t>(n)), bad, executor_);
  sendAnswer(fd, answer, options_.requestTimeoutMs);
  ::shutdown(fd, SHUT_RDWR);
}

int runBrokerService() {
  const char* invocation = std::getenv("INVOCATION_ID");
  // A non-empty INVOCATION_ID is taken as the sign of a run under the service manager; a refusal
  // is logged and returns 0.
  if (::geteuid() != 0 || invocation == nullptr || *invocation == '\0') {
    log::error(kLogComponent, kServiceManagerOnly);
    return 0;
  }
  // This process's own composition root: the real effects are built here.
  platform::installStopSignalHandlers();
  SyslogLogSink journal{std::string(kBrokerLogIdent)};
  // From here on, everything the broker reports goes to the system log under kBrokerLogIdent.
  auto note = [&journal](LogLevel level, std::string_view text) {
    journal.write(level, kLogComponent, text);
  };
  SystemCommandRunner runner;
  auto manager = platform::makeServiceManager(
      runner, platform::ServiceManagerPaths::fromEnvironment(toolExecutionSafe));
  platform::PowerHooks hooks;
  hooks.log = [&note](std::string_view line) { note(LogLevel::kInfo, line); };
  auto power = platform::makeLinuxPower(runner, {}, hooks);
  // operations refers to manager and power, which live in this frame until the listener thread has
  // been joined.
  BrokerOperations operations(*manager, *power);

  auto server = BrokerServer::open(brokerServerOptions(), operations);
  if (!server) {
    note(LogLevel::kError, "Quorvane privilege broker stopped: " + server.error().message);
    log::error(kLogComponent, "qvwarden: privilege broker error: " + server.error().message);
    return 1;
  }
  // serve()'s result comes back through `served` under mu; the loop below checks it between signal
  // waits.
  std::optional<Status> served;
  std::mutex mu;
  std::condition_variable done;
  std::thread listener([&] {
    Status st = (*server)->serve();
    std::lock_guard lock(mu);
    served = std::move(st);
    done.notify_all();
  });
  (void)platform::notifyServiceManager("READY=1");
  note(LogLevel::kInfo, "Quorvane fixed-operation privilege broker running");
  int status = 0;
  for (;;) {
    // Returns a signal number, or 0 after 250 ms; the timeout lets the loop notice serve() ending
    // on its own.
    int sig = platform::waitForStopSignal(std::chrono::milliseconds(250));
    std::unique_lock lock(mu);
    if (served) {
      // serve() ended on its own: an error makes the exit status 1, a clean return keeps it at 0.
      if (!*served) {
        note(LogLevel::kError, "Quorvane privilege broker stopped: " + served->error().message);
        status = 1;
      }
      break;
    }
    if (sig != 0) {
      // Released before stop() so the listener thread can take mu to store its result as soon as
      // serve() returns.
      lock.unlock();
      (void)platform::notifyServiceManager("STOPPING=1");
      (*server)->stop();
      break;
    }
  }
  // Joined before returning, so the server and the operations outlive serve(); the server's
  // destructor then waits for open connections.
  listener.join();
  return status;
}

}  // namespace qv::broker
