#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "internal/updater/pending.h"
#include "internal/updater/platform.h"

extern char** environ;

namespace velto::updater {

std::string PlatformName() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

std::string StagedFileName(std::string_view version) { return "velto-" + std::string(version); }

base::Result<std::string> RunningExecutable() {
  std::string path(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return SystemError("readlink", "/proc/self/exe", errno);
  if (static_cast<size_t>(n) == path.size()) {
    return base::Error::New("readlink /proc/self/exe: path too long");
  }
  path.resize(static_cast<size_t>(n));
  return path;
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

base::Error MakeOwnerOnlyDirs(const std::string& path) {
  size_t at = 0;
  while (at != std::string::npos) {
    at = path.find('/', at + 1);
    const std::string partial = path.substr(0, at);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return SystemError("mkdir", partial, errno);
    }
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return SystemError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return base::Error::New("mkdir " + path + ": not a directory");
  return base::Error();
}

base::Error SyncToStorage(std::FILE* file, const std::string& path) {
  if (fsync(fileno(file)) != 0) return SystemError("fsync", path, errno);
  return base::Error();
}

base::Error MakeOwnerExecutable(const std::string& path) {
  if (chmod(path.c_str(), 0700) != 0) return SystemError("chmod", path, errno);
  return base::Error();
}

base::Error LaunchSwapper(const std::string& script) {
  // Everything the children need is made before fork: after it, in a
  // process with threads, only async-signal-safe calls are allowed.
  std::string program = "/bin/sh";
  std::vector<std::string> texts = {"sh", "-c", script, "velto-update"};
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return SystemError("open", "/dev/null", errno);
  // The script's shell reports a failed exec through this pipe; a
  // successful one closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    close(devNull);
    return SystemError("pipe", "update script", err);
  }

  pid_t child = fork();
  if (child == 0) {
    // A session of its own: closing the program, its terminal or its
    // process group does not end the swap.
    if (setsid() < 0) _exit(127);
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 127 : 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    // Only the report pipe stays, as descriptor 3 until the exec; the
    // program's sockets and files must not live on in the script.
    if (report[1] != 3) dup2(report[1], 3);
    fcntl(3, F_SETFD, FD_CLOEXEC);
    close_range(4, ~0U, 0);
    execve(program.c_str(), argv.data(), environ);
    int err = errno;
    (void)!write(3, &err, sizeof err);
    _exit(127);
  }
  int forkErr = errno;
  close(report[1]);
  close(devNull);
  if (child < 0) {
    close(report[0]);
    return SystemError("fork", "update script", forkErr);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int execErr = 0;
  ssize_t got;
  while ((got = read(report[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Error::New("start update script: the detaching process failed");
  }
  if (got == static_cast<ssize_t>(sizeof execErr)) return SystemError("exec", program, execErr);
  return base::Error();
}

}  // namespace velto::updater
