// The host's voice. See VoiceCommands.h.
#include "VoiceCommands.h"

#include <avmodule/ServiceBlocks.h>
#include <avmodule/ServiceIds.h>

#include <Channel/RelayTicket.h>
#include <CommonDll/Clock.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// SelectVoiceDevices finds these three virtual devices by exact match against the names the module
// lists, so any other spelling in the module makes it fail with "the module lists no '...'".
constexpr const char* kToneMicrophone = "Virtual microphone (test tone)";
constexpr const char* kWavMicrophone = "Virtual microphone (WAV file)";
constexpr const char* kWavSpeakers = "Virtual speakers (WAV recorder)";
constexpr uint8_t kLocalLogicId = 1;       // the logic id our own room audio is started with
// Partner logic ids start at 2 so that none collides with kLocalLogicId; StartPartner takes the
// lowest id from here upward that no playing partner holds.
constexpr uint8_t kFirstPartnerLogicId = 2;
constexpr int64_t kStatusPeriodMs = 1000;

// The signal handler only stores into this flag. The soundcheck loop polls it through
// StopRequested once per 100 ms step, so a signal ends the run at the next step rather than at
// once.
std::atomic<bool> g_stop{false};
void OnStopSignal(int) { g_stop.store(true); }

// Accepts only whole decimal text from 0 to 1000000. "" fails the empty test, "3x" fails because
// *end is 'x', "-1" fails v < 0, and out-of-range text sets errno. For example "12" stores 12 and
// returns true; on any failure *out is left untouched.
bool ParseIndex(const std::string& text, int* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < 0 || v > 1000000) return false;
  *out = static_cast<int>(v);
  return true;
}

// A folder that can take a new file at `path` (the file itself may exist, but not as a folder).
bool CanCreate(const std::string& path) {
  // A path that names an existing folder is refused. An existing regular file passes, because only
  // its folder is checked, and the file's own write permission is never tested.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  const size_t slash = path.rfind('/');
  // The folder keeps its trailing slash: "out/rec.wav" gives "out/", "/rec.wav" gives "/", and a
  // bare "rec.wav" with no slash gives ".".
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// The buffer is zeroed and one unit longer than kNameUnits, so a slot filled to kNameUnits units
// still ends with a zero before the UTF-16 text is converted.
std::string NameFromSlot(const uint8_t* slot) {
  char16_t name[avmodule::kNameUnits + 1] = {};
  std::memcpy(name, slot, avmodule::kNameSlotBytes);
  return Utf16ToUtf8(name);
}

// Returns the index of the first exact match, or -1 when none matches; the callers use that index
// as the device index.
int FindDevice(const std::vector<std::string>& names, const std::string& wanted) {
  auto it = std::find(names.begin(), names.end(), wanted);
  return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

// The result of Invoke is not checked. If the service writes nothing, the zeroed block yields
// levels of 0.
void ReadSoundLevels(ModuleHost& host, int32_t* output, int32_t* input) {
  avmodule::SoundLevelBlock block{};
  host.Invoke(SERVICE_GET_SOUND_LEVEL, &block);
  *output = AV_BLOCK_GET(avmodule::SoundLevelBlock, playbackLevel, &block);
  *input = AV_BLOCK_GET(avmodule::SoundLevelBlock, captureLevel, &block);
}

// The module's events in plain words.
std::string DescribeEvent(const ModuleEvent& e) {
  // The wording for each known event comes from how its params are used here. For example, param3
  // of 0 on a channel close marks our own departure, and param2 of 0 on a device event means
  // playback rather than capture.
  switch (e.eventId) {
    case EVENT_AV_CHANNEL_OPEN:
      return "audio: room " + std::to_string(e.param1) + ": channel from " +
             std::to_string(e.param2) + " open (logic id " + std::to_string(e.param3) + ")";
    case EVENT_AV_CHANNEL_CLOSE:
      return "audio: room " + std::to_string(e.param1) + ": channel from " +
             std::to_string(e.param2) + " closed" +
             (e.param3 == 0 ? " (we left the room)" : "");
    case EVENT_AV_AUDIO_DEVICE:
      return e.param2 == 0
                 ? "audio: the chosen playback device failed; the default device plays instead"
                 : "audio: the capture device could not be opened; the microphone is silent";
    case EVENT_AV_VIDEO_DEVICE:
      return "video: room " + std::to_string(e.param1) + ": the camera could not be started";
    default: {
      // The longest unknown-event text is 15 + 8 hex digits + " (" + three 10-digit numbers + two
      // ", " + ")" = 60 characters, which fits in 64 with the terminator.
      char text[64];
      std::snprintf(text, sizeof text, "module event 0x%08X (%u, %u, %u)", e.eventId, e.param1,
                    e.param2, e.param3);
      return text;
    }
  }
}

void PrintModuleEvents(ModuleHost& host, StatusLine& status) {
  for (const ModuleEvent& e : host.TakeEvents()) {
    // Finish runs before each event line, so a status line rewritten in place is ended rather than
    // overwritten by the event.
    status.Finish();
    std::printf("%s\n", DescribeEvent(e).c_str());
  }
  std::fflush(stdout);
}

}  // namespace

// Only "--voice" takes no value; every other option consumes the next word.
bool IsFlagOption(const std::string& name) { return name == "--voice"; }

// argv[0] is only used in the message. For example, "join --room 5 --voice" gives {"--room": "5",
// "--voice": "1"}. The value word is taken without any check, so "--room --voice" stores "--voice"
// as the room.
bool ParseOptionPairs(int argc, char** argv, OptionMap* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    const bool flag = IsFlagOption(name);
    // rfind("--", 0) is a starts-with test. The condition also rejects a value option in last
    // place and any name that already appeared.
    if (name.rfind("--", 0) != 0 || (!flag && i + 1 >= argc) || options->count(name) != 0) {
      std::fprintf(stderr, "avchat %s: bad option '%s'\n", argv[0], name.c_str());
      return false;
    }
    (*options)[name] = flag ? "1" : argv[++i];
  }
  return true;
}

bool VoiceOptions::IsDeviceOption(const std::string& name) {
  return name == "--capture" || name == "--playback" || name == "--tone" || name == "--marks" ||
         name == "--capture-wav" || name == "--playback-wav" || name == "--event-log";
}

// Options are read in a fixed order, and the first bad one returns with *out possibly half filled.
// Options that are absent leave their fields of *out as they were.
bool ParseVoiceOptions(const OptionMap& options, VoiceOptions* out, std::string* error) {
  auto get = [&](const char* name) -> const std::string* {
    auto it = options.find(name);
    return it == options.end() ? nullptr : &it->second;
  };
  if (const std::string* v = get("--capture"); v && !ParseIndex(*v, &out->captureIndex)) {
    *error = "--capture needs a device index (0, 1, ...), not '" + *v + "'";
    return false;
  }
  if (const std::string* v = get("--playback"); v && !ParseIndex(*v, &out->playbackIndex)) {
    *error = "--playback needs a device index (0, 1, ...), not '" + *v + "'";
    return false;
  }
  if (const std::string* v = get("--tone")) {
    char* end = nullptr;
    const double hz = std::strtod(v->c_str(), &end);
    // strtod accepts "inf" and "nan", which isfinite turns away. Text such as "1e3" is accepted,
    // and toneHz keeps the text exactly as typed for the environment.
    if (v->empty() || *end != '\0' || !std::isfinite(hz) || hz < 1.0 || hz > 24000.0) {
      *error = "--tone needs a frequency of 1 to 24000 Hz, not '" + *v + "'";
      return false;
    }
    out->toneHz = *v;
  }
  if (const std::string* v = get("--marks")) {
    if (*v != "0" && *v != "1") {
      *error = "--marks takes 1 (timing marks) or 0, not '" + *v + "'";
      return false;
    }
    out->marks = *v == "1";
  }
  if (const std::string* v = get("--capture-wav")) {
    struct stat st {};
    if (::stat(v->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(v->c_str(), R_OK) != 0) {
      *error = "--capture-wav: cannot read " + *v;
      return false;
    }
    out->captureWav = *v;
  }
  // The conflict is checked after both values are read. A --capture index alongside either one is
  // still allowed, because the index wins in SelectVoiceDevices.
  if (!out->toneHz.empty() && !out->captureWav.empty()) {
    *error = "--tone and --capture-wav name two microphones: choose one";
    return false;
  }
  if (const std::string* v = get("--playback-wav")) {
    if (!CanCreate(*v)) {
      *error = "--playback-wav: cannot create " + *v;
      return false;
    }
    out->playbackWav = *v;
  }
  if (const std::string* v = get("--event-log")) {
    if (!CanCreate(*v)) {
      *error = "--event-log: cannot create " + *v;
      return false;
    }
    out->eventLog = *v;
  }
  return true;
}

// Only the variables for the options given are set, and each overwrites any inherited value. Any
// AV_AUDIO_* variable not covered here passes through from the parent environment unchanged.
void PrepareVoiceEnvironment(const VoiceOptions& o) {
  if (!o.toneHz.empty()) ::setenv("AV_AUDIO_TONE_HZ", o.toneHz.c_str(), 1);
  // With a tone but no --marks this writes "0", replacing an inherited "1". --marks 1 sets the
  // variable even without a tone.
  if (!o.toneHz.empty() || o.marks) ::setenv("AV_AUDIO_TONE_MARKS", o.marks ? "1" : "0", 1);
  if (!o.captureWav.empty()) ::setenv("AV_AUDIO_CAPTURE_WAV", o.captureWav.c_str(), 1);
  if (!o.playbackWav.empty()) ::setenv("AV_AUDIO_PLAYBACK_WAV", o.playbackWav.c_str(), 1);
  if (!o.eventLog.empty()) ::setenv("AV_AUDIO_EVENT_LOG", o.eventLog.c_str(), 1);
}

// A negative count gives an empty list. The first name lookup that fails ends the loop, so the
// list can be shorter than the count and holds only indexes 0..k-1.
std::vector<std::string> ListModuleDevices(ModuleHost& host, bool capture) {
  avmodule::SoundDeviceNumBlock num{};
  host.Invoke(SERVICE_GET_SOUND_DEVICE_NUM, &num);
  const int32_t count = capture ? AV_BLOCK_GET(avmodule::SoundDeviceNumBlock, recordCount, &num)
                                : AV_BLOCK_GET(avmodule::SoundDeviceNumBlock, playoutCount, &num);
  std::vector<std::string> names;
  for (int32_t i = 0; i < count; ++i) {
    uint8_t block[sizeof(avmodule::DeviceNameBlock)] = {};
    AV_BLOCK_SET(avmodule::DeviceNameBlock, index, block, i);
    if (host.Invoke(capture ? SERVICE_GET_RECORD_DEVICE_NAME : SERVICE_GET_PLAYOUT_DEVICE_NAME,
                    block) != 0) {
      break;
    }
    // The name is read from its byte offset in the raw block, and NameFromSlot copies it out of
    // that block.
    names.push_back(NameFromSlot(block + offsetof(avmodule::DeviceNameBlock, name)));
  }
  return names;
}

// choose yields -1 ("leave as is") when there is neither an index nor a virtual device. An index
// is only checked against the list length, and otherwise the virtual device is looked up by name.
// For example, --tone 440 --playback 1 selects the tone microphone's position for capture and 1
// for playback.
bool SelectVoiceDevices(ModuleHost& host, const VoiceOptions& o, std::string* error) {
  auto choose = [&](bool capture, int index, const char* virtualName, bool wantVirtual,
                    int32_t* chosen) {
    *chosen = -1;
    if (index < 0 && !wantVirtual) return true;
    const std::vector<std::string> names = ListModuleDevices(host, capture);
    const char* kind = capture ? "capture" : "playback";
    if (index >= 0) {
      if (static_cast<size_t>(index) >= names.size()) {
        *error = std::string("no ") + kind + " device " + std::to_string(index) + " (there are " +
                 std::to_string(names.size()) + "; see avchat devices)";
        return false;
      }
      *chosen = index;
      return true;
    }
    *chosen = FindDevice(names, virtualName);
    if (*chosen < 0) {
      *error = std::string("the module lists no '") + virtualName + "'";
      return false;
    }
    return true;
  };
  int32_t capture = -1, playback = -1;
  // ParseVoiceOptions forbids --tone together with --capture-wav, so the WAV name is chosen
  // exactly when --capture-wav is present.
  if (!choose(true, o.captureIndex, !o.captureWav.empty() ? kWavMicrophone : kToneMicrophone,
              !o.toneHz.empty() || !o.captureWav.empty(), &capture) ||
      !choose(false, o.playbackIndex, kWavSpeakers, !o.playbackWav.empty(), &playback)) {
    return false;
  }
  // When neither direction was named, the module is not called and keeps its own selection.
  // Otherwise the block carries -1 for an unnamed direction.
  if (capture < 0 && playback < 0) return true;
  avmodule::SetSoundDeviceBlock block{};
  AV_BLOCK_SET(avmodule::SetSoundDeviceBlock, playbackIndex, &block, playback);
  AV_BLOCK_SET(avmodule::SetSoundDeviceBlock, captureIndex, &block, capture);
  host.Invoke(SERVICE_SET_SOUND_DEVICE, &block);
  return true;
}

void InstallStopSignals() {
  // sa_flags stays zero, so no SA_RESTART is requested for these handlers.
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool StopRequested() { return g_stop.load(); }

// Whether stdout is a terminal is decided once, so redirecting output later does not change the
// mode.
StatusLine::StatusLine() : terminal_(::isatty(STDOUT_FILENO) == 1) {}

void StatusLine::Show(const std::string& text) {
  if (terminal_) {
    // \r returns to the start of the line and \033[K clears the rest, so a shorter text leaves no
    // tail of the previous one.
    std::printf("\r%s\033[K", text.c_str());
    open_ = true;
  } else {
    // Off a terminal each call prints a whole line and open_ stays false, so Finish prints nothing
    // there.
    std::printf("status %s\n", text.c_str());
  }
  std::fflush(stdout);
}

void StatusLine::Finish() {
  if (!open_) return;
  std::printf("\n");
  std::fflush(stdout);
  open_ = false;
}

// ---------------------------------------------------------------------------------------
// RoomVoice

RoomVoice::RoomVoice(ModuleHost& host, uint32_t room, uint32_t uin)
    : host_(host), room_(room), uin_(uin) {}

// Starts the room audio with logic id 1 and then sends pause 0 to unpause it. The first status
// line is due one kStatusPeriodMs after this.
void RoomVoice::Start() {
  avmodule::RoomAudioBlock start{};
  AV_BLOCK_SET(avmodule::RoomAudioBlock, roomId, &start, static_cast<int32_t>(room_));
  AV_BLOCK_SET(avmodule::RoomAudioBlock, logicId, &start, kLocalLogicId);
  host_.Invoke(SERVICE_AV_AUDIO_START, &start);
  avmodule::AudioLocalBlock local{};
  AV_BLOCK_SET(avmodule::AudioLocalBlock, roomId, &local, static_cast<int32_t>(room_));
  AV_BLOCK_SET(avmodule::AudioLocalBlock, pause, &local, uint8_t{0});
  host_.Invoke(SERVICE_AV_AUDIO_LOCAL, &local);
  started_ = true;
  startMs_ = Clock::Get().NowMs();
  nextStatusMs_ = startMs_ + kStatusPeriodMs;
  std::printf("room %u: voice on\n", room_);
  std::fflush(stdout);
}

// The queue is swapped out under the lock, so the relay thread waits only for the swap and the
// module calls run unlocked. Changes taken while not started are dropped, not kept for later.
void RoomVoice::Tick(int64_t nowMs) {
  std::vector<Change> changes;
  {
    MutexLocker lock(&mutex_);
    changes.swap(changes_);
  }
  if (started_) {
    for (const Change& c : changes) {
      if (c.present) {
        StartPartner(c.uin);
      } else if (c.uin == 0) {
        while (!playing_.empty()) StopPartner(playing_.begin()->first);
      } else {
        StopPartner(c.uin);
      }
    }
  }
  // Events are printed on every tick, even before Start, so device errors from load still appear.
  PrintModuleEvents(host_, status_);
  if (!started_ || nowMs < nextStatusMs_) return;
  nextStatusMs_ += kStatusPeriodMs;
  // After a stall the schedule jumps ahead instead of catching up. For example, with nextStatusMs_
  // 5000 and now 7300, 6000 is still past, so the next line is due at 8300 rather than printing
  // twice.
  if (nextStatusMs_ <= nowMs) nextStatusMs_ = nowMs + kStatusPeriodMs;
  ReadLevels();
  std::string partners;
  for (const auto& entry : playing_) {
    partners += (partners.empty() ? "" : ",") + std::to_string(entry.first);
  }
  char text[256];
  std::snprintf(text, sizeof text,
                "room=%u t=%llds partners=%s sent=%llu received=%llu drops=%llu "
                "output_level=%d input_level=%d",
                room_, static_cast<long long>((nowMs - startMs_) / 1000),
                partners.empty() ? "-" : partners.c_str(),
                static_cast<unsigned long long>(traffic_.sentDatagrams),
                static_cast<unsigned long long>(traffic_.receivedDatagrams),
                static_cast<unsigned long long>(traffic_.sendDrops), outputLevel_, inputLevel_);
  status_.Show(text);
}

// The final Tick applies late joins and leaves and ReadLevels records the last levels and traffic
// for Summary. Partners stop before the room audio, and the Pump plus PrintModuleEvents show the
// close events before "voice off".
void RoomVoice::Stop() {
  if (!started_) return;
  Tick(Clock::Get().NowMs());  // partners that came or went at the very end
  ReadLevels();
  while (!playing_.empty()) StopPartner(playing_.begin()->first);
  avmodule::RoomAudioBlock stop{};
  AV_BLOCK_SET(avmodule::RoomAudioBlock, roomId, &stop, static_cast<int32_t>(room_));
  AV_BLOCK_SET(avmodule::RoomAudioBlock, logicId, &stop, kLocalLogicId);
  host_.Invoke(SERVICE_AV_AUDIO_STOP, &stop);
  host_.Pump();
  PrintModuleEvents(host_, status_);
  status_.Finish();
  started_ = false;
  std::printf("room %u: voice off\n", room_);
  std::fflush(stdout);
}

// Uses partners_ rather than playing_, because Stop has already emptied playing_.
std::string RoomVoice::Summary() const {
  std::string partners;
  for (uint32_t uin : partners_) partners += (partners.empty() ? "" : ",") + std::to_string(uin);
  char text[512];
  std::snprintf(text, sizeof text,
                "summary room=%u uin=%u sent=%llu received=%llu drops=%llu partners=%s "
                "output_level=%d input_level=%d",
                room_, uin_, static_cast<unsigned long long>(traffic_.sentDatagrams),
                static_cast<unsigned long long>(traffic_.receivedDatagrams),
                static_cast<unsigned long long>(traffic_.sendDrops), partners.c_str(),
                outputLevel_, inputLevel_);
  return text;
}

void RoomVoice::ReadLevels() {
  ReadSoundLevels(host_, &outputLevel_, &inputLevel_);
  // Traffic is read per room from RelayManger, not from the module.
  traffic_ = RelayManger::TrafficStats(room_);
}

// Our own Uin and a partner that is already playing are ignored, so repeated joins do nothing.
void RoomVoice::StartPartner(uint32_t uin) {
  if (uin == uin_ || playing_.count(uin) != 0) return;
  uint8_t wanted = kFirstPartnerLogicId;
  // Finds the lowest free id: with playing {7: 2, 9: 3}, 2 and 3 are taken and 4 is chosen. The
  // search stops at 255 even if that id is taken.
  for (bool taken = true; taken && wanted < 255;) {
    taken = false;
    for (const auto& entry : playing_) {
      if (entry.second == wanted) {
        taken = true;
        ++wanted;
        break;
      }
    }
  }
  avmodule::AudioOppStartBlock block{};
  AV_BLOCK_SET(avmodule::AudioOppStartBlock, channelKey, &block,
               static_cast<int64_t>((uint64_t{room_} << 32) | wanted));
  AV_BLOCK_SET(avmodule::AudioOppStartBlock, roomId, &block, static_cast<int32_t>(room_));
  AV_BLOCK_SET(avmodule::AudioOppStartBlock, uin, &block, static_cast<int32_t>(uin));
  AV_BLOCK_SET(avmodule::AudioOppStartBlock, logicId, &block, wanted);
  host_.Invoke(SERVICE_AV_AUDIO_OPP_START, &block);
  // The logic id is read back from the block after the call, and that value is the one recorded
  // and used by StopPartner.
  const uint8_t logicId = AV_BLOCK_GET(avmodule::AudioOppStartBlock, logicId, &block);
  playing_[uin] = logicId;
  if (std::find(partners_.begin(), partners_.end(), uin) == partners_.end()) {
    partners_.push_back(uin);
  }
  status_.Finish();
  std::printf("room %u: playing %u (logic id %u)\n", room_, uin, static_cast<unsigned>(logicId));
  std::fflush(stdout);
}

void RoomVoice::StopPartner(uint32_t uin) {
  auto it = playing_.find(uin);
  // A Uin that is not playing is ignored, so a leave without a matching join, or a repeated leave,
  // does nothing.
  if (it == playing_.end()) return;
  avmodule::AudioOppStopBlock block{};
  AV_BLOCK_SET(avmodule::AudioOppStopBlock, roomId, &block, static_cast<int32_t>(room_));
  AV_BLOCK_SET(avmodule::AudioOppStopBlock, uin, &block, static_cast<int32_t>(uin));
  AV_BLOCK_SET(avmodule::AudioOppStopBlock, logicId, &block, it->second);
  host_.Invoke(SERVICE_AV_AUDIO_OPP_STOP, &block);
  playing_.erase(it);
  status_.Finish();
  std::printf("room %u: stopped playing %u\n", room_, uin);
  std::fflush(stdout);
}

// room_ is const, so the room filter needs no lock; only the queue push does.
void RoomVoice::Queue(uint32_t roomId, uint32_t uin, bool present) {
  if (roomId != room_) return;
  MutexLocker lock(&mutex_);
  changes_.push_back(Change{uin, present});
}

void RoomVoice::OnRoomJoined(uint32_t roomId, uint8_t result, const uint32_t* members,
                             size_t count) {
  // Members are queued only on a successful join. Our own Uin may be among them and is filtered
  // out later by StartPartner.
  if (result != RelayTicket::kJoinOk) return;
  for (size_t i = 0; i < count; ++i) Queue(roomId, members[i], true);
}

void RoomVoice::OnMemberJoined(uint32_t roomId, uint32_t uin) { Queue(roomId, uin, true); }

// The leave reason is not used.
void RoomVoice::OnMemberLeft(uint32_t roomId, uint32_t uin, uint8_t) { Queue(roomId, uin, false); }

void RoomVoice::OnRoomLost(uint32_t roomId, uint8_t) {
  if (roomId != room_) return;
  MutexLocker lock(&mutex_);
  changes_.push_back(Change{0, false});  // Uin 0: every partner goes
}

// ---------------------------------------------------------------------------------------
// devices and soundcheck

int RunDevicesCommand(int argc, char** argv, const std::string& defaultModule) {
  // Only --module and --capture-wav are accepted. The WAV file goes through the same check and
  // environment step as soundcheck, before Load as the module requires.
  OptionMap o;
  if (!ParseOptionPairs(argc, argv, &o) ||
      std::any_of(o.begin(), o.end(), [](const auto& e) {
        return e.first != "--module" && e.first != "--capture-wav";
      })) {
    std::fprintf(stderr, "usage: avchat devices [--capture-wav FILE] [--module PATH]\n");
    return 2;
  }
  VoiceOptions voice;
  std::string error;
  if (!ParseVoiceOptions(o, &voice, &error)) {
    std::fprintf(stderr, "avchat devices: %s\n", error.c_str());
    return 1;
  }
  PrepareVoiceEnvironment(voice);
  ModuleHost host;
  // The map lookup is made only after count confirms the key, so it never inserts an empty module
  // path.
  if (!host.Load(o.count("--module") != 0 ? o["--module"] : defaultModule)) {
    std::fprintf(stderr, "avchat devices: %s\n", host.error().c_str());
    return 1;
  }
  // The module lists the selected device of each direction first (the default one until
  // the host chooses another).
  for (const bool capture : {false, true}) {
    const std::vector<std::string> names = ListModuleDevices(host, capture);
    std::printf("%s devices: %zu\n", capture ? "capture" : "playback", names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      std::printf("  %c %zu  %s\n", i == 0 ? '*' : ' ', i, names[i].c_str());
    }
  }
  std::printf("(* selected)\n");
  host.Unload();
  return 0;
}

// The module's own loopback check plays the microphone back to the speakers.
int RunSoundcheckCommand(int argc, char** argv, const std::string& defaultModule) {
  OptionMap o;
  uint32_t seconds = 5;
  bool usageOk = ParseOptionPairs(argc, argv, &o);
  for (const auto& [name, value] : o) {
    if (name == "--seconds") {
      int parsed = 0;
      // A bad or out-of-range --seconds fails the usage check. The value stored in seconds is then
      // never used, because the command returns 2.
      usageOk = usageOk && ParseIndex(value, &parsed) && parsed >= 1 && parsed <= 3600;
      seconds = static_cast<uint32_t>(parsed);
    } else if (name != "--module" && !VoiceOptions::IsDeviceOption(name)) {
      usageOk = false;
    }
  }
  if (!usageOk) {
    std::fprintf(stderr,
                 "usage: avchat soundcheck [--seconds N] [--capture N | --tone HZ [--marks 1] | "
                 "--capture-wav FILE] [--playback N | --playback-wav FILE] [--event-log FILE] "
                 "[--module PATH]\n");
    return 2;
  }
  VoiceOptions voice;
  std::string error;
  if (!ParseVoiceOptions(o, &voice, &error)) {
    std::fprintf(stderr, "avchat soundcheck: %s\n", error.c_str());
    return 1;
  }
  PrepareVoiceEnvironment(voice);
  ModuleHost host;
  if (!host.Load(o.count("--module") != 0 ? o["--module"] : defaultModule)) {
    std::fprintf(stderr, "avchat soundcheck: %s\n", host.error().c_str());
    return 1;
  }
  if (!SelectVoiceDevices(host, voice, &error)) {
    std::fprintf(stderr, "avchat soundcheck: %s\n", error.c_str());
    // The module is loaded at this point, so it is unloaded before returning on failure.
    host.Unload();
    return 1;
  }
  InstallStopSignals();
  StatusLine status;
  avmodule::ChkSoundDeviceBlock check{};
  AV_BLOCK_SET(avmodule::ChkSoundDeviceBlock, on, &check, uint8_t{1});
  host.Invoke(SERVICE_CHK_SOUND_DEVICE, &check);
  std::printf("soundcheck: on for %u s\n", seconds);
  std::fflush(stdout);

  int32_t maxOutput = 0, maxInput = 0, output = 0, input = 0;
  Sleeper sleeper;
  const int64_t start = Clock::Get().NowMs();
  // Ten 100 ms steps per second: --seconds 3 runs 30 steps, with status lines at steps 10, 20 and
  // 30. A signal ends the loop at the next step.
  for (uint64_t tick = 1; tick <= uint64_t{seconds} * 10 && !StopRequested(); ++tick) {
    Clock::Get().SleepFor(100, sleeper);
    host.Pump();
    PrintModuleEvents(host, status);
    ReadSoundLevels(host, &output, &input);
    maxOutput = std::max(maxOutput, output);
    maxInput = std::max(maxInput, input);
    if (tick % 10 == 0) {
      char text[128];
      std::snprintf(text, sizeof text, "soundcheck t=%llds output_level=%d input_level=%d",
                    static_cast<long long>((Clock::Get().NowMs() - start) / 1000), output,
                    input);
      status.Show(text);
    }
  }
  // The check is switched off before the unload, and the Pump plus print show any events it
  // causes.
  AV_BLOCK_SET(avmodule::ChkSoundDeviceBlock, on, &check, uint8_t{0});
  host.Invoke(SERVICE_CHK_SOUND_DEVICE, &check);
  host.Pump();
  PrintModuleEvents(host, status);
  status.Finish();
  host.Unload();
  // Success depends only on the highest output level. The input level is reported but does not
  // affect the exit code.
  const bool heard = maxOutput > 0;
  std::printf("soundcheck: %s (highest input_level=%d output_level=%d)\n",
              heard ? "the microphone came back through the speakers"
                    : "silence: nothing came back through the speakers",
              maxInput, maxOutput);
  return heard ? 0 : 1;
}
