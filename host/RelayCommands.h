// The host's relay commands, called from avchat's main on the host thread:
//
//   avchat ticket --ticket-secret-file FILE --uin UIN --room ROOM [--ttl SECONDS] [--out FILE]
//       mints a join ticket (what the host's own back end would hand out) and prints it as
//       128 hex digits, or writes it to FILE with mode 0600.
//   avchat join --relay ADDR:PORT --server-key FILE --uin UIN --room ROOM --ticket-file FILE
//               [--seconds N] [--module PATH] [--voice [device options]]
//       loads the module with the "udp" relay back end, configures it through
//       SERVICE_AV_RELAY_CFG, joins ROOM through SERVICE_AV_RELAY_CONN and prints who is in
//       the room as members come and go, for N seconds (default 30) or until SIGINT/SIGTERM.
//       With --voice it also selects the devices the device options name (VoiceCommands.h),
//       starts audio in the room, unpauses it, plays every partner the relay reports, prints
//       the module's audio events and a status line once a second, and ends with one line
//         summary room=R uin=U sent=N received=M drops=D partners=U1,U2 output_level=L
//                 input_level=L
//
// Secrets (the ticket secret, tickets) come only from files and are never printed except the
// minted ticket itself when no --out is given. Both functions return the process exit code
// (0 success, 1 failure, 2 bad usage) and never throw.
#pragma once

#include <string>

// argv[0] is the command name ("ticket"); the options follow.
int RunTicketCommand(int argc, char** argv);
// argv[0] is "join"; defaultModule is used when --module is absent.
int RunJoinCommand(int argc, char** argv, const std::string& defaultModule);
