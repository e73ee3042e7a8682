// The relay library as the module and the host use it. One instance per process.
//
// Contract:
// - Initialize, DestroyInstance, Config and GetLibSymbolTime are static; the rest are
//   members of Instance(), which is null before Initialize and after DestroyInstance.
// - Initialize/DestroyInstance are called by the host's thread only.
// - Listener callbacks (ILogicListener) run on the library's one receive thread.
//   UnregisterLogicChannel returns only when no callback of that listener runs or will run;
//   it must not be called from inside a callback of the same listener.
// - SendData never blocks on the network: it queues or sends without waiting and returns.
//   The bytes are consumed before it returns.
// - Config(a, b, c, d): a = the relay's IPv4 address (host order), b = the local user's Uin,
//   c = the relay's UDP port, d = option flags (none defined yet). The in-process back end
//   uses only b; the "udp" back end (UdpRelay.h) uses a, b and c.
// - Host-side calls (host thread; before or after Initialize, like Config): the relay's
//   public key (SetServerPublicKey), the join ticket of a room (SetJoinTicket, one per join,
//   minted by the host's back end; see RelayTicket.h), and the observer of room membership
//   (SetMembershipObserver, IRelayMembershipObserver). Tickets and keys are never logged.
// - TrafficStats (static, any thread): the media datagrams the running back end sent into
//   and received from a room (both back ends count them); all zero for an unknown room or
//   when no back end runs. The host and the module share the one library in a process, so
//   the host reads the module's traffic here.
// - GetLibSymbolTime: the library's build time in milliseconds since the epoch (UTC).
#pragma once

#include <Channel/Export.h>
#include <Channel/ILogicListener.h>
#include <Channel/RelayBackend.h>
#include <Channel/RelayMembership.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class IModuleManager;

class CHANNEL_API RelayManger {
 public:
  static bool Initialize(IModuleManager* manager);
  static void DestroyInstance();
  static void Config(unsigned int a, unsigned int b, unsigned short c, unsigned int d);
  static int64_t GetLibSymbolTime();
  static RelayManger* Instance();

  // Chooses the back end created by the next Initialize ("inproc" by default). False when
  // no back end of that name is registered.
  static bool SelectBackend(const std::string& name);
  static std::string SelectedBackend();

  // Host-side calls, kept and handed to the back end now and at every Initialize. False
  // when the data is malformed, or when a running back end does not use it.
  static bool SetServerPublicKey(const unsigned char* key, size_t length);
  static bool SetJoinTicket(unsigned int roomId, const unsigned char* ticket, size_t length);
  // nullptr removes the observer; returns when the old one is no longer called.
  static void SetMembershipObserver(IRelayMembershipObserver* observer);
  static RelayTrafficStats TrafficStats(unsigned int roomId);

  bool RegisterUDPChannel(unsigned int roomId);
  void UnregisterUDPChannel(unsigned int roomId, bool leave);
  bool RegisterLogicChannel(int64_t key, unsigned int roomId, unsigned int uin,
                            ILogicListener* listener, unsigned char& logicId, bool isAudio);
  void UnregisterLogicChannel(unsigned int roomId, unsigned int uin, unsigned char logicId,
                              bool wait);
  bool SendData(unsigned int roomId, const unsigned char* data, unsigned short length,
                bool isAudio);

  IRelayBackend* Backend() { return backend_.get(); }

 private:
  explicit RelayManger(std::unique_ptr<IRelayBackend> backend);
  std::unique_ptr<IRelayBackend> backend_;
};
