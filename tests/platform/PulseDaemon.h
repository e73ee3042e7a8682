// A private sound server for tests: its own runtime directory under /tmp, a null sink
// ("avtest_sink", 48 kHz, with a non-ASCII description) whose monitor can be captured, and a
// null source ("avtest_mic") that stands for a microphone. Start launches it and waits for
// its socket; Stop (and the destructor) ends it and waits for the process.
#pragma once

#include "platform/TestUtil.h"

#include <CommonDll/Clock.h>

#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The current environment is copied from here, then filtered, for the child process.
extern char** environ;

namespace platform::audio::test {

// Non-ASCII UTF-8 bytes; the listing test compares the reported device name with them byte for
// byte.
inline constexpr char kSinkDescription[] = "Pr\xC3\xBC" "fsenke";

class PulseDaemon {
 public:
  ~PulseDaemon() { Stop(); }

  // The first executable of two fixed paths, or an empty string, which callers take to mean no
  // server can be run.
  static std::string Binary() {
    for (const char* path : {"/usr/bin/pulseaudio", "/usr/local/bin/pulseaudio"}) {
      if (access(path, X_OK) == 0) return path;
    }
    return "";
  }

  std::string Server() const { return "unix:" + Socket(); }

  bool Start() {
    const std::string binary = Binary();
    // An empty path means mkdtemp failed and there is nowhere to put the script or socket.
    if (binary.empty() || dir_.path().empty()) return false;
    {
      // Scoped so the script is flushed and closed before the daemon reads it.
      std::ofstream script(dir_.File("test.pa"));
      script << "load-module module-native-protocol-unix socket=" << Socket()
             << " auth-anonymous=1\n"
             << "load-module module-null-sink sink_name=avtest_sink rate=48000 channels=2 "
             << "sink_properties=device.description=" << kSinkDescription << "\n"
             << "load-module module-null-source source_name=avtest_mic rate=48000 channels=2\n"
             << "set-default-sink avtest_sink\n";
    }
    std::vector<std::string> args = {binary,
                                     "-n",
                                     "-F",
                                     dir_.File("test.pa"),
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--use-pid-file=no",
                                     "--system=no",
                                     "--realtime=no",
                                     "--high-priority=no",
                                     "--log-target=stderr"};
    // Drops XDG_RUNTIME_DIR, HOME and every PULSE_ variable, then points those at the temporary
    // directory, so the daemon neither uses nor touches a user's server or state.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("HOME=", 0) == 0 ||
          entry.rfind("PULSE_", 0) == 0) {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("XDG_RUNTIME_DIR=" + dir_.path());
    env.push_back("HOME=" + dir_.path());
    env.push_back("PULSE_RUNTIME_PATH=" + dir_.path());
    env.push_back("PULSE_STATE_PATH=" + dir_.path());
    // argv and envp point into the args and env strings, which must stay alive and unchanged until
    // posix_spawn returns.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = dir_.File("daemon.log");
    // Stdout is discarded; stderr goes to daemon.log, which Log() returns.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    // Wait (at most 15 s) until the socket accepts connections.
    IClock& clock = Clock::Get();
    Sleeper sleeper;
    const int64_t deadline = clock.NowMs() + 15000;
    while (clock.NowMs() < deadline) {
      if (Accepts()) return true;
      // Gives up early if the child has already exited instead of waiting out the full 15 s.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      clock.SleepFor(20, sleeper);
    }
    Stop();
    return false;
  }

  // Ends the daemon at once, as a crash would.
  void Kill() { End(SIGKILL); }
  void Stop() { End(SIGTERM); }

  std::string Log() const {
    std::ifstream in(dir_.File("daemon.log"));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::string Socket() const { return dir_.File("native"); }

  bool Accepts() const {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = Socket();
    // Copies at most one byte less than the buffer, so the zeroed struct keeps a terminating zero;
    // a longer path is cut short.
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
  }

  // Does nothing when no process is running, so Stop after Kill, after a failed Start, or from the
  // destructor is harmless.
  void End(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    IClock& clock = Clock::Get();
    Sleeper sleeper;
    const int64_t deadline = clock.NowMs() + 5000;
    // Waits up to 5 s for the process to exit, then sends SIGKILL and blocks until it is reaped.
    while (waitpid(pid_, nullptr, WNOHANG) != pid_) {
      if (clock.NowMs() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      clock.SleepFor(10, sleeper);
    }
    pid_ = -1;
  }

  // The destructor body calls Stop before members are destroyed, so the directory holding the
  // socket and log is removed only after the process has ended.
  TempDir dir_;
  pid_t pid_ = -1;
};

}  // namespace platform::audio::test
