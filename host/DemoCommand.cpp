// The two-party demo and the WAV analyser. See DemoCommand.h.
//
// Process layout of `avchat demo`: this process never loads the module. It forks avrelay
// (after `avrelay genkeys`) and two copies of itself running `avchat join --voice`, each
// with a pipe for its stdout (status lines and the final summary line) and a log file in
// the private temporary directory for its stderr. Children get PR_SET_PDEATHSIG so they
// die with the demo even when it is killed outright; on SIGINT/SIGTERM the demo sends
// SIGTERM to what still runs, escalates to SIGKILL after a grace period and reaps every
// child before it returns.
//
// Mouth-to-ear latency from the timing marks. Each speaker's virtual microphone plays a
// tone whose first 10 ms of every second are silent; its event log holds Tc, the monotonic
// clock (shared by all processes of the machine) at the instant of the tone's frame 0, so
// the marks leave the mouth at Tc + k * 1000 ms. The listener's virtual speakers record
// from Tp, the clock at their position 0, so sample s of the recording came out of the
// speakers at Tp + s / 48 ms. For every mark found in the recording the latency is that
// instant minus the latest Tc + k * 1000 before it (so latencies of a second or more would
// be folded; the engine's buffering is far below that).
#include "DemoCommand.h"

#include "WavAnalysis.h"

#include <Channel/RelayTicket.h>
#include <CommonDll/Clock.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The same room number goes into both tickets and into both participants' join commands.
constexpr uint32_t kRoom = 7;
// A direction fails when the heard frequency is more than 3 Hz off the speaker's tone; for
// example, hearing 443.5 Hz for a 440 Hz tone fails.
constexpr double kFrequencyToleranceHz = 3.0;
constexpr double kHeardFloorDbfs = -50.0;  // quieter than this is not hearing the tone
// With the default 10 s run, the run loop sends SIGTERM at 10 000 + 15 000 = 25 000 ms after
// start.
constexpr int64_t kExitGraceMs = 15000;    // past the planned end before SIGTERM
// Both Stop and the run loop wait this long after a child's SIGTERM before sending SIGKILL.
constexpr int64_t kKillGraceMs = 5000;     // after SIGTERM before SIGKILL

// Only the signal handler writes this flag, and the polling loops read it. SignalScope clears it
// on construction, so an earlier run's signal does not carry over.
volatile sig_atomic_t g_stop = 0;
void OnStopSignal(int) { g_stop = 1; }

// A leading '-' is rejected because strtoull would accept it and wrap the value. Trailing
// characters, ERANGE and values above 0xFFFFFFFF are rejected too, so "70000" passes and "5x"
// fails.
bool ParseU32(const std::string& text, uint32_t* out) {
  char* end = nullptr;
  // errno is cleared first so that an ERANGE seen after the call comes from this call.
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || v > 0xFFFFFFFFull) {
    return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

void SleepMs(int64_t ms) {
  Sleeper sleeper;
  Clock::Get().SleepFor(ms, sleeper);
}

// ---------------------------------------------------------------------------------------
// Child processes

struct Child {
  std::string name;
  pid_t pid = -1;
  bool reaped = false;
  // This is the raw waitpid status, and it is only meaningful once reaped is true.
  int status = 0;
  bool termSent = false;
  // This is the clock time of the first SIGTERM, and the SIGKILL grace is measured from it.
  int64_t termAtMs = 0;
  bool killSent = false;
};

// Forks and execs args[0] with stdin from /dev/null and the given stdout/stderr. The child
// dies with this process (PR_SET_PDEATHSIG). -1 and a reason on failure.
pid_t Spawn(const std::vector<std::string>& args, int stdoutFd, int stderrFd,
            std::string* error) {
  // The pointers point into the strings of args, which stay alive in this frame until execv copies
  // them.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // /dev/null is opened before fork so that the child only has to dup2 it. dup2 leaves the new
  // descriptor 0 open across exec, while O_CLOEXEC keeps the original from reaching the program.
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) {
    *error = "cannot open /dev/null";
    return -1;
  }
  // The parent's pid is taken before fork. If the parent dies before prctl takes effect, the death
  // signal never comes, and the getppid check then makes the child exit.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(stdoutFd, STDOUT_FILENO);
    ::dup2(stderrFd, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    // The message is a static array, so nothing is allocated between fork and _exit. The child
    // exits with status 127 when execv returns.
    static const char kMessage[] = "avchat demo: exec failed\n";
    (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    ::_exit(127);
  }
  ::close(devNull);
  // The parent closes /dev/null on both paths, but the stdout and stderr descriptors stay open for
  // the caller to close.
  if (pid < 0) {
    *error = std::string("fork failed: ") + std::strerror(errno);
    return -1;
  }
  return pid;
}

// Returns true right away for an unstarted or already-reaped child, and retries waitpid on EINTR.
// ECHILD marks the child as reaped with status 0, which Succeeded reads as a clean exit.
bool Reap(Child* c, bool block) {
  if (c->pid <= 0 || c->reaped) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(c->pid, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == c->pid || (r < 0 && errno == ECHILD)) {
    c->reaped = true;
    c->status = r == c->pid ? status : 0;
  }
  return c->reaped;
}

void Signal(Child* c, int sig, int64_t nowMs) {
  if (c->pid <= 0 || c->reaped) return;
  ::kill(c->pid, sig);
  // Only the first SIGTERM sets termAtMs, so sending SIGTERM again does not push back the SIGKILL
  // deadline.
  if (sig == SIGTERM && !c->termSent) {
    c->termSent = true;
    c->termAtMs = nowMs;
  }
  if (sig == SIGKILL) c->killSent = true;
}

// SIGTERM, then SIGKILL after the grace period; returns when the child is reaped.
void Stop(Child* c) {
  // Returns at once if the child already ended. Otherwise it polls every 20 ms with no regard to
  // g_stop, so it blocks until the child is reaped; the single SIGKILL at the deadline bounds that
  // wait.
  if (c->pid <= 0 || Reap(c, false)) return;
  Signal(c, SIGTERM, Clock::Get().NowMs());
  const int64_t deadline = Clock::Get().NowMs() + kKillGraceMs;
  while (!Reap(c, false)) {
    // SIGKILL ignores the time argument, so 0 is passed.
    if (Clock::Get().NowMs() >= deadline && !c->killSent) Signal(c, SIGKILL, 0);
    SleepMs(20);
  }
}

std::string Describe(const Child& c) {
  // The order of the checks matters: an unreaped child has no status to decode, and a stopped
  // status matches neither macro.
  if (!c.reaped) return "is still running";
  if (WIFEXITED(c.status)) return "exited with status " + std::to_string(WEXITSTATUS(c.status));
  if (WIFSIGNALED(c.status)) return "was killed by signal " + std::to_string(WTERMSIG(c.status));
  return "ended";
}

// Only a normal exit with status 0 counts; death by a signal or a nonzero exit is a failure.
bool Succeeded(const Child& c) {
  return c.reaped && WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0;
}

// ---------------------------------------------------------------------------------------
// Files

// The private directory for keys, tickets and logs; removed (flat) on destruction.
class PrivateDir {
 public:
  bool Create(std::string* error) {
    // An empty TMPDIR is treated the same as an unset one.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/avchat-demo-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place in the string's buffer, so pattern then holds the real
    // path.
    if (::mkdtemp(pattern.data()) == nullptr) {  // mode 0700
      *error = "cannot create a private directory: " + std::string(std::strerror(errno));
      return false;
    }
    path_ = pattern;
    return true;
  }
  // path_ stays empty when Create failed, so nothing is deleted then. Only the entries of the top
  // level are unlinked before rmdir.
  ~PrivateDir() {
    if (path_.empty()) return;
    if (DIR* d = ::opendir(path_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") ::unlink((path_ + "/" + name).c_str());
      }
      ::closedir(d);
    }
    ::rmdir(path_.c_str());
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

int OpenLog(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the final component. O_CLOEXEC keeps the log out of the
  // other children, which get it only through Spawn's dup2.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// A file that cannot be opened gives an empty string. The relay log is read while the relay is
// still writing it, so the text may end in the middle of a line.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The last `count` lines of a text, each ending in a newline.
std::string Tail(const std::string& text, size_t count) {
  // The deque keeps at most count lines as it reads, so the whole text is never held as lines. A
  // final line without a newline gets one.
  std::deque<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
    if (lines.size() > count) lines.pop_front();
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

bool WriteTicket(const uint8_t secret[RelayTicket::kKeyBytes], uint32_t uin, uint64_t ttl,
                 const std::string& path) {
  // The expiry is an absolute wall-clock time in seconds, now + ttl; RunDemo passes a ttl of 300 +
  // the run length.
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  uint8_t ticket[RelayTicket::kTicketBytes];
  RelayTicket::Mint(secret, uin, kRoom, now + ttl, ticket);
  std::string text = RelayTicket::ToHex(ticket, sizeof ticket) + "\n";
  // The binary ticket is wiped once its hex text exists, and the hex text is wiped after the write
  // whether or not the write succeeded.
  RelayTicket::Wipe(ticket, sizeof ticket);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        0600);
  // A short write counts as a failure, just like a failed open.
  const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) ==
                                 static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  RelayTicket::Wipe(text.data(), text.size());
  return ok;
}

// The millisecond value of the last "<what> <ms>" line of an event log.
bool LastEvent(const std::string& path, const std::string& what, int64_t* ms) {
  std::ifstream in(path);
  std::string word;
  long long value = 0;
  bool found = false;
  std::string line;
  // Every matching line overwrites *ms, so the last one wins. Lines that do not start with a word
  // and an integer are skipped.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (fields >> word >> value && word == what) {
      *ms = value;
      found = true;
    }
  }
  return found;
}

// ---------------------------------------------------------------------------------------
// A participant's output

struct Participant {
  uint32_t uin = 0;
  double toneHz = 0.0;
  Child child;
  // This is the read end of the participant's stdout pipe; it becomes -1 once Drain sees end of
  // file.
  int pipeFd = -1;
  std::string partial;  // bytes after the last newline
  std::string lastStatus;
  std::string summary;
  // Holds at most 8 lines, the oldest dropped first.
  std::deque<std::string> recent;  // the last lines, for failure reports
  std::string wavPath;
  std::string eventLog;
  std::string errLog;
};

void TakeLine(Participant* p, const std::string& line) {
  // A summary line replaces the previous summary and leaves lastStatus unchanged. A "status "
  // prefix of 7 characters is stripped, any other non-empty line becomes the status as a whole,
  // and empty lines only go into recent.
  if (line.rfind("summary ", 0) == 0) {
    p->summary = line;
  } else if (line.rfind("status ", 0) == 0) {
    p->lastStatus = line.substr(7);
  } else if (!line.empty()) {
    p->lastStatus = line;
  }
  p->recent.push_back(line);
  if (p->recent.size() > 8) p->recent.pop_front();
}

// Reads what the pipe holds; closes it at end of file.
void Drain(Participant* p) {
  char buffer[4096];
  // The pipe is non-blocking, so the loop reads until read reports no more data. Both '\r' and
  // '\n' end a line, so "\r\n" also yields an empty line that only reaches recent.
  for (;;) {
    const ssize_t n = ::read(p->pipeFd, buffer, sizeof buffer);
    if (n > 0) {
      p->partial.append(buffer, static_cast<size_t>(n));
      size_t nl;
      while ((nl = p->partial.find_first_of("\r\n")) != std::string::npos) {
        TakeLine(p, p->partial.substr(0, nl));
        p->partial.erase(0, nl + 1);
      }
      continue;
    }
    if (n < 0 && (errno == EINTR)) continue;
    if (n == 0) {
      // At end of file, any text after the last newline is kept as a final line before the pipe is
      // closed.
      if (!p->partial.empty()) TakeLine(p, p->partial);
      p->partial.clear();
      ::close(p->pipeFd);
      p->pipeFd = -1;
    }
    return;  // EAGAIN or end of file
  }
}

// "key=value" fields of the summary line.
std::map<std::string, std::string> SummaryFields(const std::string& summary) {
  // Words without '=' are ignored. The split is at the first '=', and a repeated key keeps the
  // later value.
  std::map<std::string, std::string> fields;
  std::istringstream words(summary);
  std::string word;
  while (words >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return fields;
}

bool SummaryCount(const Participant& p, const std::string& key, uint64_t* value) {
  const auto fields = SummaryFields(p.summary);
  const auto it = fields.find(key);
  if (it == fields.end()) return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(it->second.c_str(), &end, 10);
  // A missing key, an empty value or any non-digit after the number makes the count unknown.
  if (it->second.empty() || *end != '\0') return false;
  *value = v;
  return true;
}

std::string Shorten(const std::string& text, size_t width) {
  // For a width of 3 or more the result is at most width characters; for example, width 10 gives 7
  // characters followed by "...".
  if (text.size() <= width) return text;
  return text.substr(0, width - 3) + "...";
}

// ---------------------------------------------------------------------------------------
// Results

struct Direction {
  const Participant* speaker;
  const Participant* listener;
};

// The vector is taken by value, so sorting it leaves the caller's order alone. An empty vector
// must not be passed, and Report checks for that. For example, {5, 1, 3, 2} sorts to 1, 2, 3, 5,
// giving (2 + 3) / 2 = 2.5.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Prints one direction's figures; true when the listener heard the speaker's tone.
bool Report(const Direction& d, std::string* reason) {
  const Participant& s = *d.speaker;
  const Participant& l = *d.listener;
  std::printf("%u -> %u\n", s.uin, l.uin);
  uint64_t sent = 0, received = 0;
  const bool haveSent = SummaryCount(s, "sent", &sent);
  const bool haveReceived = SummaryCount(l, "received", &received);
  if (haveSent && haveReceived) {
    // Loss is clamped at 0 when received exceeds sent, and it is 0 when nothing was sent; for
    // example, 500 sent and 490 received give 2.0 %.
    const double loss =
        sent == 0 ? 0.0 : std::max(0.0, 1.0 - static_cast<double>(received) / sent);
    std::printf("  payloads      sent %llu, received %llu, loss %.1f %%\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
                loss * 100.0);
  } else {
    // When exactly one count is known, the message names the participant whose summary is missing.
    std::printf("  payloads      unknown (no summary line from %s)\n",
                haveSent     ? std::to_string(l.uin).c_str()
                : haveReceived ? std::to_string(s.uin).c_str()
                               : "either participant");
  }

  wav::Audio audio;
  std::string error;
  if (!wav::ReadFile(l.wavPath, &audio, &error)) {
    std::printf("  recording     %s\n", error.c_str());
    *reason = std::to_string(l.uin) + " left no readable recording";
    return false;
  }
  const size_t rate = audio.sampleRate;
  // The start index is rate, so the first second of the recording is left out of the level.
  const double level = wav::RmsDbfs(audio.mono, rate, audio.mono.size());
  const wav::GapReport gaps = wav::FindGaps(audio.mono, audio.sampleRate, true);
  const double heardHz =
      gaps.toneFound ? wav::DominantFrequency(audio.mono, audio.sampleRate, gaps.toneBegin,
                                              gaps.toneEnd)
                     : 0.0;

  int64_t tc = 0, tp = 0;
  const bool haveTc = LastEvent(s.eventLog, "capture-start", &tc);
  const bool haveTp = LastEvent(l.eventLog, "playback-start", &tp);
  std::vector<double> latencies;
  if (haveTc && haveTp) {
    for (size_t onset : gaps.markOnsets) {
      // For example, with tp = 10 000 and an onset at sample 48 000 at 48 kHz, heardMs is 11 000.
      // With tc = 10 500 the latency is 500 ms; with tc = 9 800, 1 200 ms folds to 200 ms.
      const double heardMs = static_cast<double>(tp) + onset * 1000.0 / rate;
      const double sinceCapture = heardMs - static_cast<double>(tc);
      if (sinceCapture < 0) continue;  // before the speaker's microphone started
      latencies.push_back(sinceCapture - std::floor(sinceCapture / 1000.0) * 1000.0);
    }
  }
  if (!latencies.empty()) {
    std::printf("  latency       median %.0f ms, min %.0f ms, max %.0f ms (%zu mark%s)\n",
                Median(latencies), *std::min_element(latencies.begin(), latencies.end()),
                *std::max_element(latencies.begin(), latencies.end()), latencies.size(),
                latencies.size() == 1 ? "" : "s");
  } else {
    std::printf("  latency       not measured (%s)\n",
                !haveTc   ? "no capture-start in the speaker's event log"
                : !haveTp ? "no playback-start in the listener's event log"
                          : "no timing marks found in the recording");
  }
  std::printf("  output level  %.1f dBFS RMS after the first second\n", level);
  std::printf("  heard         %.0f Hz (%u speaks %.0f Hz, %u %.0f Hz)\n", heardHz, s.uin,
              s.toneHz, l.uin, l.toneHz);
  if (gaps.longestGapFrames == 0) {
    std::printf("  drop-outs     none\n");
  } else {
    std::printf("  drop-outs     %zu, longest %.0f ms at %.2f s\n", gaps.gapCount,
                gaps.longestGapFrames * 1000.0 / rate,
                static_cast<double>(gaps.longestGapStart) / rate);
  }

  // The checks run in a fixed order, and the first failure gives the reason. Zero payloads only
  // counts when the listener's summary gave a count.
  if (haveReceived && received == 0) {
    *reason = std::to_string(l.uin) + " received no payloads";
    return false;
  }
  if (!gaps.toneFound || level < kHeardFloorDbfs) {
    *reason = std::to_string(l.uin) + " heard silence";
    return false;
  }
  // This check is reached only when a tone was found; heardHz is 0 otherwise.
  if (std::fabs(heardHz - s.toneHz) > kFrequencyToleranceHz) {
    *reason = std::to_string(l.uin) + " heard " + std::to_string(static_cast<int>(heardHz)) +
              " Hz, not " + std::to_string(s.uin) + "'s tone";
    return false;
  }
  return true;
}

struct DemoOptions {
  uint32_t seconds = 10;
  std::string out = "./demo-out";
  std::string module;
#ifdef AV_RELAY_DEFAULT_PATH
  std::string relayBin = AV_RELAY_DEFAULT_PATH;  // the avrelay built beside this host
#else
  // With no built-in path this stays empty, and RunDemoCommand then requires --relay-bin.
  std::string relayBin;
#endif
};

void DemoUsage() {
  std::fprintf(stderr,
               "usage: avchat demo [--seconds N] [--out DIR] [--module PATH] "
               "[--relay-bin PATH]\n");
}

// The relay's port from its "listening on 127.0.0.1:PORT" line; 0 while not there.
uint32_t RelayPort(const std::string& log) {
  // The port is taken only once a non-digit follows it, so a port still being written, such as "4"
  // of "45678", is not accepted. A value above 65535 counts as not yet listening.
  static const std::string kMarker = "listening on 127.0.0.1:";
  const size_t at = log.find(kMarker);
  if (at == std::string::npos) return 0;
  const size_t begin = at + kMarker.size();
  const size_t end = log.find_first_not_of("0123456789", begin);
  if (end == std::string::npos) return 0;  // the line is not complete yet
  uint32_t port = 0;
  return ParseU32(log.substr(begin, end - begin), &port) && port <= 65535 ? port : 0;
}

class SignalScope {
 public:
  // The handler only sets g_stop. The previous actions are saved so that the destructor can
  // restore them when RunDemo returns.
  SignalScope() {
    g_stop = 0;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~SignalScope() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
  }

 private:
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

// The steps run in order: key generation, tickets, relay, the relay's port, participants, the run
// loop, then the reports. Each one after the relay starts ends by stopping the relay. tmp is
// destroyed before signals, so the private directory is removed on every return.
int RunDemo(const DemoOptions& o) {
  SignalScope signals;
  PrivateDir tmp;
  std::string error;
  if (!tmp.Create(&error)) {
    std::fprintf(stderr, "avchat demo: %s\n", error.c_str());
    return 1;
  }
  // An existing output directory is accepted; the recordings overwrite earlier ones by name.
  if (::mkdir(o.out.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "avchat demo: cannot create %s: %s\n", o.out.c_str(),
                 std::strerror(errno));
    return 1;
  }

  // Keys for the relay, then the relay itself.
  Child genkeys{"avrelay genkeys"};
  {
    const int log = OpenLog(tmp.File("genkeys.log"));
    genkeys.pid = log < 0 ? -1
                          : Spawn({o.relayBin, "genkeys", "--key-file", tmp.File("key"),
                                   "--pub-file", tmp.File("key.pub"), "--ticket-secret-file",
                                   tmp.File("secret")},
                                  log, log, &error);
    // The child has its own copy of the log through dup2, so the parent's descriptor is closed
    // right away.
    if (log >= 0) ::close(log);
    // The comma expression blocks until genkeys exits and then checks its status, so the secret
    // file is complete before it is read.
    if (genkeys.pid < 0 || (Reap(&genkeys, true), !Succeeded(genkeys))) {
      std::fprintf(stderr, "avchat demo: %s genkeys failed (it %s)\n%s", o.relayBin.c_str(),
                   genkeys.pid < 0 ? error.c_str() : Describe(genkeys).c_str(),
                   Tail(ReadText(tmp.File("genkeys.log")), 5).c_str());
      return 1;
    }
  }
  uint8_t secret[RelayTicket::kKeyBytes];
  if (!RelayTicket::ReadKeyFile(tmp.File("secret"), true, secret, &error)) {
    std::fprintf(stderr, "avchat demo: %s\n", error.c_str());
    return 1;
  }
  const bool ticketsOk = WriteTicket(secret, 1001, 300 + o.seconds, tmp.File("ticket-1001")) &&
                         WriteTicket(secret, 1002, 300 + o.seconds, tmp.File("ticket-1002"));
  // The secret is wiped whether or not both tickets were written.
  RelayTicket::Wipe(secret, sizeof secret);
  if (!ticketsOk) {
    std::fprintf(stderr, "avchat demo: cannot write the tickets\n");
    return 1;
  }

  Child relay{"avrelay"};
  const std::string relayLog = tmp.File("relay.log");
  {
    const int log = OpenLog(relayLog);
    // Listening on port 0 lets the relay pick a free port, which is then learned from its log.
    relay.pid = log < 0 ? -1
                        : Spawn({o.relayBin, "--listen", "127.0.0.1:0", "--key-file",
                                 tmp.File("key"), "--ticket-secret-file", tmp.File("secret")},
                                log, log, &error);
    if (log >= 0) ::close(log);
  }
  if (relay.pid < 0) {
    std::fprintf(stderr, "avchat demo: cannot start %s: %s\n", o.relayBin.c_str(),
                 error.c_str());
    return 1;
  }
  uint32_t port = 0;
  // The relay log is polled every 50 ms for up to 5 s. The loop stops early on a signal or when
  // the relay exits.
  for (int64_t until = Clock::Get().NowMs() + 5000;
       Clock::Get().NowMs() < until && !g_stop && !Reap(&relay, false);) {
    if ((port = RelayPort(ReadText(relayLog))) != 0) break;
    SleepMs(50);
  }
  if (port == 0) {
    // A signal takes precedence over the relay's exit, which takes precedence over the timeout,
    // when naming the cause.
    const std::string why = g_stop        ? "interrupted"
                            : relay.reaped ? "it " + Describe(relay)
                                           : "no \"listening on\" line within 5 s";
    Stop(&relay);
    std::fprintf(stderr, "avchat demo: avrelay did not start (%s)\n%s", why.c_str(),
                 Tail(ReadText(relayLog), 5).c_str());
    return 1;
  }
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);

  // The two participants.
  std::array<Participant, 2> people;
  people[0].uin = 1001;
  people[0].toneHz = 440;
  people[1].uin = 1002;
  people[1].toneHz = 660;
  // The participants run this very executable (found through /proc, so a relative argv[0]
  // or a changed PATH does not matter).
  char self[4096];
  // readlink adds no terminator, so the returned length is used. The buffer's last byte is kept
  // free.
  const ssize_t selfLength = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string selfPath =
      selfLength > 0 ? std::string(self, static_cast<size_t>(selfLength)) : "";
  // If the path cannot be read or is not executable, /proc/self/exe is used; in the forked child
  // it still names this program.
  if (selfPath.empty() || ::access(selfPath.c_str(), X_OK) != 0) selfPath = "/proc/self/exe";
  bool started = true;
  for (Participant& p : people) {
    const std::string u = std::to_string(p.uin);
    p.child.name = "participant " + u;
    p.wavPath = o.out + "/heard-by-" + u + ".wav";
    p.eventLog = tmp.File("events-" + u + ".log");
    p.errLog = tmp.File("join-" + u + ".log");
    ::unlink(p.wavPath.c_str());  // never analyse a recording of an earlier run
    int fds[2];
    const int err = OpenLog(p.errLog);
    // With O_CLOEXEC on both pipe ends, one participant's write end never leaks into the other
    // child. Otherwise that pipe would never reach end of file while the other child runs.
    if (err < 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
      if (err >= 0) ::close(err);
      error = "cannot create a pipe or log file";
      // Participants after this one are not started. The run loop still runs and stops any that
      // were, because started is false.
      started = false;
      break;
    }
    p.child.pid =
        Spawn({selfPath, "join", "--voice", "--relay", endpoint, "--server-key",
               tmp.File("key.pub"), "--uin", u, "--room", std::to_string(kRoom),
               "--ticket-file", tmp.File("ticket-" + u), "--tone",
               std::to_string(static_cast<int>(p.toneHz)), "--marks", "1", "--playback-wav",
               p.wavPath, "--event-log", p.eventLog, "--seconds", std::to_string(o.seconds),
               "--module", o.module},
              fds[1], err, &error);
    ::close(fds[1]);
    ::close(err);
    // The parent has already closed its write end, so read returns end of file once the child
    // exits. The pipe is also made non-blocking for Drain. If Spawn failed, this end sees end of
    // file at once.
    p.pipeFd = fds[0];
    ::fcntl(p.pipeFd, F_SETFL, ::fcntl(p.pipeFd, F_GETFL) | O_NONBLOCK);
    if (p.child.pid < 0) {
      started = false;
      break;
    }
  }
  std::printf("demo: relay on %s, room %u, %u s; 1001 speaks 440 Hz, 1002 speaks 660 Hz, "
              "both with a 10 ms mark every second\n",
              endpoint.c_str(), kRoom, o.seconds);
  std::fflush(stdout);

  // Run: progress line, until both participants have exited.
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  const int64_t startMs = Clock::Get().NowMs();
  // o.seconds is widened before the multiplication, so the millisecond product cannot overflow 32
  // bits.
  const int64_t plannedEndMs = startMs + int64_t{o.seconds} * 1000;
  int64_t lastPrintedSecond = -1;
  size_t lastWidth = 0;
  std::string lastLine;
  bool interrupted = false;
  // Each pass waits up to 200 ms for output, or sleeps 50 ms once both pipes are closed, then
  // drains, reaps and signals.
  for (;;) {
    std::vector<pollfd> fds;
    for (Participant& p : people) {
      if (p.pipeFd >= 0) fds.push_back({p.pipeFd, POLLIN, 0});
    }
    if (!fds.empty()) {
      ::poll(fds.data(), fds.size(), 200);
    } else {
      SleepMs(50);
    }
    for (Participant& p : people) {
      if (p.pipeFd >= 0) Drain(&p);
    }
    bool allDone = true;
    for (Participant& p : people) {
      Reap(&p.child, false);
      // Done needs both an exit and end of file on the pipe, so the summary line written just
      // before exit is read. An unstarted child counts as exited.
      allDone = allDone && (p.child.pid <= 0 || p.child.reaped) && p.pipeFd < 0;
    }
    if (allDone) break;

    const int64_t now = Clock::Get().NowMs();
    // interrupted is latched, so a later pass keeps stopping the children even though g_stop stays
    // set.
    if (g_stop && !interrupted) interrupted = true;
    // One participant failing leaves the other talking to nobody: stop it too.
    bool failed = false;
    for (const Participant& p : people) failed = failed || (p.child.reaped && !Succeeded(p.child));
    for (Participant& p : people) {
      // Any of these conditions sends SIGTERM once to each child. Escalation to SIGKILL then
      // follows kKillGraceMs after that child's own termAtMs.
      if (!started || interrupted || failed || now >= plannedEndMs + kExitGraceMs) {
        if (!p.child.termSent) Signal(&p.child, SIGTERM, now);
      }
      if (p.child.termSent && !p.child.killSent && now >= p.child.termAtMs + kKillGraceMs) {
        Signal(&p.child, SIGKILL, now);
      }
    }

    const int64_t elapsed = (now - startMs) / 1000;
    // On a terminal the line is rebuilt on every pass so that status changes show; otherwise one
    // line is printed per second.
    if (terminal || elapsed != lastPrintedSecond) {
      char head[64];
      std::snprintf(head, sizeof head, "demo %2lld s / %u s", static_cast<long long>(elapsed),
                    o.seconds);
      // On a terminal the line never wraps, or "\r" would no longer reach its start.
      winsize ws{};
      const size_t columns = !terminal ? 200
                             : ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 40
                                 ? ws.ws_col
                                 : 80;
      // Each participant gets half of what remains after the head, minus 10 for "  | 1001: ". For
      // 80 columns and a 16-character head, that is (79 - 16) / 2 - 10 = 21.
      const size_t share = (columns - 1 - std::strlen(head)) / 2 - 10;
      std::string line = head;
      for (const Participant& p : people) {
        line += "  | " + std::to_string(p.uin) + ": " +
                Shorten(p.lastStatus.empty() ? "starting" : p.lastStatus, share);
      }
      if (terminal) {
        if (line.size() > columns - 1) line.resize(columns - 1);
        const size_t width = line.size();
        if (line != lastLine) {
          lastLine = line;
          // "\r" only moves the cursor, so a shorter line is padded with spaces to cover the tail
          // of the previous one.
          if (width < lastWidth) line.append(lastWidth - width, ' ');
          std::printf("\r%s", line.c_str());
        }
        lastWidth = width;
      } else if (elapsed != lastPrintedSecond) {
        std::printf("%s\n", line.c_str());
      }
      std::fflush(stdout);
      lastPrintedSecond = elapsed;
    }
  }
  if (terminal) std::printf("\n");
  // A signal that arrives after the loop has ended still counts as an interruption.
  interrupted = interrupted || g_stop;
  // The relay is stopped after the participants have ended, so they kept a relay for their whole
  // run.
  Stop(&relay);
  for (Participant& p : people) Stop(&p.child);  // already reaped; kept for the error paths

  if (!started) {
    std::fprintf(stderr, "avchat demo: cannot start the participants: %s\n", error.c_str());
    return 1;
  }
  if (interrupted) {
    std::printf("demo: interrupted; every process stopped\n");
    return 1;
  }
  for (const Participant& p : people) {
    // A failed participant gets its stderr tail and its last stdout lines, but both directions are
    // still reported afterwards.
    if (!Succeeded(p.child)) {
      std::printf("demo: %s %s; its last output:\n%s", p.child.name.c_str(),
                  Describe(p.child).c_str(), Tail(ReadText(p.errLog), 10).c_str());
      for (const std::string& line : p.recent) std::printf("  %s\n", line.c_str());
    }
  }

  std::string reasons;
  bool ok = true;
  // Both directions are always reported, and the reasons for failures are joined with "; ".
  for (const Direction d : {Direction{&people[0], &people[1]}, Direction{&people[1], &people[0]}}) {
    std::string reason;
    if (!Report(d, &reason)) {
      ok = false;
      reasons += (reasons.empty() ? "" : "; ") + reason;
    }
  }
  std::printf("recordings: %s %s\n", people[0].wavPath.c_str(), people[1].wavPath.c_str());
  if (!ok) {
    std::printf("demo: FAILED: %s\n", reasons.c_str());
    return 1;
  }
  std::printf("demo: both directions heard the other's tone\n");
  return 0;
}

}  // namespace

int RunDemoCommand(int argc, char** argv, const std::string& defaultModule) {
  DemoOptions o;
  o.module = defaultModule;
  // Options are read in name–value pairs from index 1. A name without a value, an unknown name or
  // an empty value is a usage error with exit code 2, and a repeated option keeps its last value.
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) {
      DemoUsage();
      return 2;
    }
    const std::string value = argv[i + 1];
    bool ok = true;
    if (name == "--seconds") {
      ok = ParseU32(value, &o.seconds) && o.seconds >= 1 && o.seconds <= 3600;
    } else if (name == "--out") {
      o.out = value;
    } else if (name == "--module") {
      o.module = value;
    } else if (name == "--relay-bin") {
      o.relayBin = value;
    } else {
      ok = false;
    }
    if (!ok || value.empty()) {
      std::fprintf(stderr, "avchat demo: bad option '%s %s'\n", name.c_str(), value.c_str());
      DemoUsage();
      return 2;
    }
  }
  if (o.relayBin.empty()) {
    std::fprintf(stderr, "avchat demo: no relay server known; give --relay-bin PATH\n");
    return 2;
  }
  // The relay and module paths are checked before any directory is made or any process is started;
  // a missing file exits with 1, not 2.
  if (::access(o.relayBin.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "avchat demo: %s is not an executable\n", o.relayBin.c_str());
    return 1;
  }
  if (::access(o.module.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "avchat demo: cannot read the module %s\n", o.module.c_str());
    return 1;
  }
  return RunDemo(o);
}

int RunAnalyzeCommand(int argc, char** argv) {
  std::string path;
  bool marks = false;
  // One path, not starting with "--", is accepted before or after any number of --marks. A second
  // path or any other "--" option clears the path, which gives the usage message.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--marks") {
      marks = true;
    } else if (path.empty() && arg.rfind("--", 0) != 0) {
      path = arg;
    } else {
      path.clear();
      break;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: avchat analyze FILE.wav [--marks]\n");
    return 2;
  }
  wav::Audio audio;
  std::string error;
  if (!wav::ReadFile(path, &audio, &error)) {
    std::fprintf(stderr, "avchat analyze: %s\n", error.c_str());
    return 1;
  }
  const size_t frames = audio.mono.size();
  const double rate = audio.sampleRate;
  // The marks flag decides whether FindGaps also looks for timing marks.
  const wav::GapReport gaps = wav::FindGaps(audio.mono, audio.sampleRate, marks);
  std::printf("file          %s\n", path.c_str());
  std::printf("format        %u Hz, %u channel%s, %.3f s\n", audio.sampleRate, audio.channels,
              audio.channels == 1 ? "" : "s", frames / rate);
  // The levels span the whole file, from frame 0, unlike Report, which leaves out the first
  // second.
  std::printf("level         %.1f dBFS RMS, peak %.1f dBFS\n",
              wav::RmsDbfs(audio.mono, 0, frames), wav::PeakDbfs(audio.mono, 0, frames));
  // A silent file is reported with exit code 0 and no further lines.
  if (!gaps.toneFound) {
    std::printf("tone          none (silent)\n");
    return 0;
  }
  std::printf("tone          %.0f Hz, %.1f dBFS RMS, from %.3f s to %.3f s\n",
              wav::DominantFrequency(audio.mono, audio.sampleRate, gaps.toneBegin, gaps.toneEnd),
              gaps.toneRmsDbfs, gaps.toneBegin / rate, gaps.toneEnd / rate);
  if (marks) {
    std::string list;
    for (size_t onset : gaps.markOnsets) {
      char item[32];
      std::snprintf(item, sizeof item, " %.3f", onset / rate);
      list += item;
    }
    std::printf("marks         %zu at (s):%s\n", gaps.markOnsets.size(),
                list.empty() ? " none" : list.c_str());
  }
  if (gaps.longestGapFrames == 0) {
    std::printf("drop-outs     none\n");
  } else {
    std::printf("drop-outs     %zu, longest %.1f ms at %.3f s\n", gaps.gapCount,
                gaps.longestGapFrames * 1000.0 / rate, gaps.longestGapStart / rate);
  }
  return 0;
}
