// avchat: the reference host of the engine module.
//
//   avchat report [options]   load and initialise the module, report it, and exit
//   avchat ticket ...         mint a relay join ticket from the ticket secret file
//   avchat join ...           join a room through a relay server and report who is there;
//                             with --voice, talk and listen in it (RelayCommands.h)
//   avchat devices            list the playback and capture devices (VoiceCommands.h)
//   avchat soundcheck ...     hear the microphone through the speakers for a few seconds
//   avchat demo ...           two participants and a relay on loopback (DemoCommand.h)
//   avchat analyze FILE.wav   level, frequency and timing marks of a recording
//
// Options:
//   --module PATH      the module to load (default: the one built beside this host)
//   --log DEST         log destination: off, stderr, stdout or a file path
//                      (default: AV_LOG from the environment, off when unset)
//   --log-level LEVEL  info (every line), warn (assertion lines only) or off
//   --relay NAME       relay back end (default: inproc)
#include "DemoCommand.h"
#include "ModuleHost.h"
#include "RelayCommands.h"
#include "VoiceCommands.h"

#include <avmodule/ServiceBlocks.h>
#include <avmodule/ServiceIds.h>

#include <Channel/RelayManger.h>
#include <CommonDll/AssertLogger.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

struct Options {
  std::string command;
  std::string module = AV_MODULE_DEFAULT_PATH;
  std::string log;
  std::string logLevel = "info";
  std::string relay = "inproc";
};

void Usage() {
  std::fprintf(stderr,
               "usage: avchat report [--module PATH] [--log DEST] [--log-level LEVEL] "
               "[--relay NAME]\n"
               "       avchat ticket --ticket-secret-file F --uin U --room R [--ttl S] "
               "[--out F]\n"
               "       avchat join --relay 127.0.0.1:PORT --server-key PUBFILE --uin U --room R "
               "--ticket-file F [--seconds N] [--module P]\n"
               "              [--voice [--capture N | --tone HZ [--marks 1] | --capture-wav F] "
               "[--playback N | --playback-wav F] [--event-log F]]\n"
               "       avchat devices [--capture-wav F] [--module P]\n"
               "       avchat soundcheck [--seconds N] [device options as join] [--module P]\n"
               "       avchat demo [--seconds N] [--out DIR] [--module P] [--relay-bin P]\n"
               "       avchat analyze FILE.wav [--marks]\n");
}

bool Parse(int argc, char** argv, Options* o) {
  if (argc < 2) return false;
  o->command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    bool ok = false;
    if (arg == "--module") ok = value(&o->module);
    else if (arg == "--log") ok = value(&o->log);
    else if (arg == "--log-level") ok = value(&o->logLevel);
    else if (arg == "--relay") ok = value(&o->relay);
    if (!ok) {
      std::fprintf(stderr, "avchat: bad option '%s'\n", arg.c_str());
      return false;
    }
  }
  return true;
}

std::string UtcTime(int64_t epochMs) {
  std::time_t seconds = static_cast<std::time_t>(epochMs / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

int Report(const Options& o) {
  ModuleHost host;
  if (!host.Load(o.module)) {
    std::fprintf(stderr, "avchat: %s\n", host.error().c_str());
    return 1;
  }
  avmodule::RelayReqBlock req{};
  const int32_t reqResult = host.Invoke(SERVICE_AV_RELAY_REQ, &req);
  const int64_t built = AV_BLOCK_GET(avmodule::RelayReqBlock, libSymbolTime, &req);
  host.Pump();

  std::printf("module:        %s\n", host.path().c_str());
  std::printf("name:          %s\n", host.Name().c_str());
  std::printf("log:           %s (level %s)\n", g_Logger.Destination().c_str(),
              g_Logger.Level().c_str());
  std::printf("relay library: %s back end, built %s (SERVICE_AV_RELAY_REQ returned %d)\n",
              RelayManger::SelectedBackend().c_str(), UtcTime(built).c_str(), reqResult);
  std::printf("services:      %zu, 0x%08" PRIX32 "..0x%08" PRIX32 "\n", avmodule::kServiceCount,
              avmodule::kFirstServiceId, avmodule::kLastServiceId);
  std::printf("events:        %zu delivered\n", host.events().size());
  host.Unload();
  g_Logger.Flush();
  std::printf("unloaded cleanly\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "ticket") return RunTicketCommand(argc - 1, argv + 1);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "join") return RunJoinCommand(argc - 1, argv + 1, AV_MODULE_DEFAULT_PATH);
  if (command == "devices") return RunDevicesCommand(argc - 1, argv + 1, AV_MODULE_DEFAULT_PATH);
  if (command == "soundcheck") {
    return RunSoundcheckCommand(argc - 1, argv + 1, AV_MODULE_DEFAULT_PATH);
  }
  if (command == "demo") return RunDemoCommand(argc - 1, argv + 1, AV_MODULE_DEFAULT_PATH);
  if (command == "analyze") return RunAnalyzeCommand(argc - 1, argv + 1);
  Options o;
  if (!Parse(argc, argv, &o)) {
    Usage();
    return 2;
  }
  if (!o.log.empty() && !g_Logger.Configure(o.log, o.logLevel)) {
    std::fprintf(stderr, "avchat: cannot log to '%s' at level '%s'\n", o.log.c_str(),
                 o.logLevel.c_str());
    return 2;
  }
  if (!RelayManger::SelectBackend(o.relay)) {
    std::fprintf(stderr, "avchat: no relay back end named '%s'\n", o.relay.c_str());
    return 2;
  }
  if (o.command == "report") return Report(o);
  Usage();
  return 2;
}
