/*
 * Starts an Xvfb process for a test and owns it until the object is destroyed. Start spawns the
 * server with the write end of a pipe, then reads the display number from the other end, which
 * also tells it that clients can connect. The process id and display name go into the object,
 * whose destructor ends the server.
 */
#include "internal/testutil/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace velto::testutil {

std::unique_ptr<XvfbServer> XvfbServer::Start(int width, int height,
                                              const std::vector<std::string>& extraArgs,
                                              std::string* why) {
  auto fail = [why](std::string reason) -> std::unique_ptr<XvfbServer> {
    if (why) *why = std::move(reason);
    return nullptr;
  };
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));

  // Xvfb picks a free display number and writes it to -displayfd once it
  // accepts connections, which avoids both races and fixed numbers.
  std::vector<std::string> args = {
      "Xvfb",      "-displayfd", std::to_string(fds[1]),
      "-screen",   "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
      "-nolisten", "tcp",        "-noreset"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // These pointers lead into the strings of args, so args must not change from here until the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);  // clears close-on-exec
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) posix_spawn_file_actions_adddup2(&actions, devnull, STDERR_FILENO);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (devnull >= 0) close(devnull);
  // With the parent's copy closed, a server that exits early ends the pipe, and read returns 0 at
  // once instead of the loop waiting out its 20 seconds.
  close(fds[1]);
  // posix_spawnp returns the error number itself, so rc is used and not errno.
  if (rc != 0) {
    close(fds[0]);
    return fail(std::string("cannot start Xvfb: ") + std::strerror(rc));
  }

  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The number may come in pieces, such as "4" and then "2\n"; only the newline shows that it is
  // complete.
  while (number.empty() || number.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[32];
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    number.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  if (number.empty() || number.back() != '\n') {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return fail("Xvfb did not report a display");
  }
  number.pop_back();
  return std::unique_ptr<XvfbServer>(new XvfbServer(pid, ":" + number));
}

XvfbServer::~XvfbServer() {
  kill(pid_, SIGTERM);
  // Collects the ended child, which would otherwise stay as a zombie while the tests run.
  waitpid(pid_, nullptr, 0);
}

}  // namespace velto::testutil
