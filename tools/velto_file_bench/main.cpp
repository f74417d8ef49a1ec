// velto_file_bench: how fast files cross a session. A host (in a child
// process, on a private X server) and a controller (this process) connect
// over loopback; the controller sends one large file, then a folder of
// many small ones, and pulls the large file back. Prints MiB/s, files/s
// and the CPU time each side spent per GiB.
//
//   velto_file_bench [-large-mib N] [-small-count N] [-small-kib N] [-dir DIR]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/capture/capturer.h"
#include "internal/input/injector.h"
#include "internal/rtc/controller/controller_session.h"
#include "internal/rtc/host/peer_manager.h"
#include "internal/rtc/transport/api.h"
#include "internal/testutil/http_test_server.h"
#include "internal/testutil/xvfb.h"

namespace {

using namespace velto;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both sides use this one value: the controller passes it to ConnectDirect, and the host's
// endpoint answers 403 to any other.
const char* const kPIN = "135790";

// The defaults move 1 GiB as one file and 10000 x 4 KiB, about 39 MiB, as small ones. An empty dir
// means the system's temporary folder.
struct Settings {
  int64_t largeMiB = 1024;
  int smallCount = 10000;
  int smallKiB = 4;
  std::string dir;
};

// The lambda holds its own shared_ptr, so the api lives at least as long as the option that
// carries it.
std::vector<rtc::Option> loopbackOptions(const std::shared_ptr<rtc::Api>& api) {
  return {[api](rtc::options& o) {
    o.api = api;
    o.configuration = rtc::Configuration{};
  }};
}

// The host's side: runs until the controller closes the pipe.
int runHost(const fs::path& inbox, int report, int wait) {
  std::string why;
  auto xvfb = testutil::XvfbServer::Start(640, 480, {}, &why);
  if (!xvfb) {
    std::fprintf(stderr, "host: no X server: %s\n", why.c_str());
    return 1;
  }
  // Set before the peer manager exists, so that code opening the default display from then on
  // reaches this private server and not the user's desktop.
  setenv("DISPLAY", xvfb->display().c_str(), 1);
  auto api = rtc::NewLoopbackApi();
  if (!api.ok()) return 1;
  std::vector<rtc::Option> opts = loopbackOptions(*api);
  opts.push_back(rtc::WithFileDestination([inbox] { return inbox.string(); }));
  auto peers = rtc::NewPeerManager(
      "123456789", [] { return capture::New(); }, [] { return input::New(); }, opts);
  if (!peers.ok()) {
    std::fprintf(stderr, "host: %s\n", peers.error().Message().c_str());
    return 1;
  }
  // Trades an SDP offer for the answer's SDP, on whatever path it is asked. A body that is not a
  // JSON object is refused with 403 like a wrong pin; an offer that AcceptOffer rejects gives 500.
  testutil::HTTPTestServer endpoint([&](const testutil::TestRequest& r) {
    auto body = base::json::Parse(r.body);
    if (!body.ok() || !body->is_object() || (*body)["pin"] != kPIN) {
      return testutil::Reply(403, "{}");
    }
    auto answer = (*peers)->AcceptOffer((*body)["sdp"].get<std::string>());
    if (!answer.ok()) return testutil::Reply(500, "{}");
    return testutil::Reply(200, base::json::Write(base::json::Value{{"sdp", *answer}}));
  });
  // The newline ends the address for the parent, which reads byte by byte up to it. It is sent
  // only after the endpoint has been set up.
  std::string base = endpoint.base() + "\n";
  if (::write(report, base.data(), base.size()) != static_cast<ssize_t>(base.size())) return 1;
  ::close(report);
  char byte;
  // The controller sends nothing on this pipe. read returns 0 once its write end closes, even if
  // that process dies, and the host then shuts down.
  while (::read(wait, &byte, 1) > 0) {
  }
  (*peers)->Close();
  return 0;
}

// User and system CPU seconds of a process so far.
double processCPU(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or ')', so fields are counted from the
  // last ')'. After the eleven skipped ones come utime and stime in clock ticks: 150 + 50 at 100
  // ticks a second is 2 s.
  size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state ... cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Random bytes do not compress, and a fixed seed gives the same content on each run. The block is
// 131072 x 8 bytes, 1 MiB; the last write is cut to what is left, and a size of 0 leaves an empty
// file.
void writeRandom(const fs::path& path, int64_t size, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> block(1 << 17);
  std::ofstream out(path, std::ios::binary);
  for (int64_t written = 0; written < size;) {
    for (uint64_t& v : block) v = gen();
    int64_t n = std::min<int64_t>(size - written, static_cast<int64_t>(block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    written += n;
  }
}

// The newest report of each transfer by its ID, written by the progress callback and awaited by
// runController, both under mu.
struct Progress {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, rtc::FileProgress> latest;
};

struct Figures {
  double seconds;
  double controllerCPU;
  double hostCPU;
};

// The host's CPU time comes from /proc because getrusage counts a child only after it has been
// waited for, and the host is still running. The CPU readings lie outside the wall-clock interval,
// so they do not add to seconds.
template <class Fn>
Figures measure(pid_t host, Fn&& fn) {
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  double hostBefore = processCPU(host);
  auto start = Clock::now();
  fn();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::getrusage(RUSAGE_SELF, &after);
  auto cpu = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  return {seconds, cpu(after) - cpu(before), processCPU(host) - hostBefore};
}

// One table row, in the column order of the header that runController prints. 1024 MiB in 8 s with
// 4 s of host CPU shows 128.0 MiB/s and 4.00 s/GiB.
void print(const char* what, int64_t bytes, int files, const Figures& f) {
  double mib = static_cast<double>(bytes) / (1 << 20);
  double gib = static_cast<double>(bytes) / (1 << 30);
  std::printf("%-12s %10.1f %8d %8.2f %9.1f %9.0f %12.2f %12.2f\n", what, mib, files, f.seconds,
              mib / f.seconds, files / f.seconds, f.controllerCPU / gib, f.hostCPU / gib);
  std::fflush(stdout);
}

int runController(const Settings& s, const fs::path& work, pid_t host, const std::string& base) {
  auto api = rtc::NewLoopbackApi();
  if (!api.ok()) return 1;
  // This and the hello variables below are declared before the session, so they are destroyed
  // after it; the callbacks hold references to them.
  Progress progress;
  rtc::ControllerCallbacks callbacks;
  callbacks.OnFileProgress = [&progress](const rtc::FileProgress& p) {
    {
      std::lock_guard lock(progress.mu);
      progress.latest[p.TransferID] = p;
    }
    progress.changed.notify_all();
  };
  std::mutex helloMu;
  std::condition_variable helloCv;
  bool hello = false;
  callbacks.OnHello = [&](const protocol::HelloMessage&) {
    std::lock_guard lock(helloMu);
    hello = true;
    helloCv.notify_all();
  };
  auto session = rtc::ConnectDirect(base::Context(), base, kPIN, callbacks, loopbackOptions(*api));
  if (!session.ok()) {
    std::fprintf(stderr, "connect: %s\n", session.error().Message().c_str());
    return 1;
  }
  {
    std::unique_lock lock(helloMu);
    if (!helloCv.wait_for(lock, 30s, [&] { return hello; })) {
      std::fprintf(stderr, "the session did not open\n");
      return 1;
    }
  }

  std::printf("%-12s %10s %8s %8s %9s %9s %12s %12s\n", "transfer", "MiB", "files", "seconds",
              "MiB/s", "files/s", "ctl cpu s/GiB", "host cpu s/GiB");
  int status = 0;
  const fs::path large = work / "large.bin";
  const fs::path hostInbox = work / "host";
  Figures sent = measure(host, [&] {
    if (base::Error err = (*session)->SendFiles(base::Context(), {large.string()},
                                                (hostInbox / "large").string())) {
      std::fprintf(stderr, "send large: %s\n", err.Message().c_str());
      status = 1;
    }
  });
  print("send large", s.largeMiB << 20, 1, sent);

  Figures small = measure(host, [&] {
    if (base::Error err = (*session)->SendFiles(base::Context(), {(work / "small").string()},
                                                (hostInbox / "small").string())) {
      std::fprintf(stderr, "send small: %s\n", err.Message().c_str());
      status = 1;
    }
  });
  // The shift binds looser than the product, so KiB are summed first and then become bytes: 10000
  // x 4 = 40000 KiB, 40960000 bytes.
  print("send small", static_cast<int64_t>(s.smallCount) * s.smallKiB << 10, s.smallCount + 1,
        small);

  Figures pulled = measure(host, [&] {
    // Pulls back the file the first step stored, so that step has to run before. The transfer goes
    // on after PullFiles returns its ID, which is why the wait is inside the measured time. A
    // report that arrives before the ID is known here is still found, since latest keeps reports
    // by ID.
    auto id = (*session)->PullFiles(base::Context(), (hostInbox / "large/large.bin").string(),
                                    (work / "pulled").string());
    if (!id.ok()) {
      status = 1;
      return;
    }
    std::unique_lock lock(progress.mu);
    progress.changed.wait_for(lock, 1h, [&] {
      auto it = progress.latest.find(*id);
      return it != progress.latest.end() && it->second.Done;
    });
    if (!progress.latest[*id].Error.empty()) {
      std::fprintf(stderr, "pull large: %s\n", progress.latest[*id].Error.c_str());
      status = 1;
    }
  });
  print("pull large", s.largeMiB << 20, 1, pulled);
  (*session)->Close();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "-large-mib")
      s.largeMiB = std::atoll(argv[i + 1]);
    else if (flag == "-small-count")
      s.smallCount = std::atoi(argv[i + 1]);
    else if (flag == "-small-kib")
      s.smallKiB = std::atoi(argv[i + 1]);
    else if (flag == "-dir")
      s.dir = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: %s [-large-mib N] [-small-count N] [-small-kib N] [-dir DIR]\n",
                   argv[0]);
      return 2;
    }
  }
  std::string pattern =
      ((s.dir.empty() ? fs::temp_directory_path() : fs::path(s.dir)) / "velto-file-bench-XXXXXX")
          .string();
  // mkdtemp replaces the six X in place, so pattern holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = pattern;
  std::printf("preparing %lld MiB and %d files of %d KiB in %s\n",
              static_cast<long long>(s.largeMiB), s.smallCount, s.smallKiB, work.c_str());
  std::fflush(stdout);
  writeRandom(work / "large.bin", s.largeMiB << 20, 1);
  fs::create_directories(work / "small");
  for (int i = 0; i < s.smallCount; ++i) {
    writeRandom(work / "small" / ("f" + std::to_string(i)), static_cast<int64_t>(s.smallKiB) << 10,
                static_cast<uint32_t>(i));
  }
  fs::create_directories(work / "host");
  // Set before the fork, so the logs of both processes go to /dev/null and stay out of the table.
  if (std::FILE* nowhere = std::fopen("/dev/null", "w")) base::SetLogOutput(nowhere);

  // Forked before this process starts any thread.
  int report[2], wait[2];
  if (::pipe(report) != 0 || ::pipe(wait) != 0) return 1;
  pid_t host = ::fork();
  if (host == 0) {
    ::close(report[0]);
    ::close(wait[1]);
    // _Exit keeps the child from running the parent's exit handlers. The child has closed its copy
    // of wait's write end; while it held one, its own read would not see the pipe end.
    std::_Exit(runHost(work / "host", report[1], wait[0]));
  }
  ::close(report[1]);
  ::close(wait[0]);
  // As the parent has closed its copy of report's write end, a host that dies before reporting
  // ends this loop; base stays empty and the status is 1.
  std::string base;
  char c;
  while (::read(report[0], &c, 1) == 1 && c != '\n') base.push_back(c);
  int status = base.empty() ? 1 : runController(s, work, host, base);
  ::close(wait[1]);
  int hostStatus = 0;
  ::waitpid(host, &hostStatus, 0);
  std::error_code ec;
  // Comes after waitpid because the host stores received files under work.
  fs::remove_all(work, ec);
  return status;
}
