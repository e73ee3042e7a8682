// A transport behind RelayManger. Back ends register by name like equals
// (RelayBackendRegistrar); RelayManger::Initialize creates the one named by
// RelayManger::SelectBackend, by default "inproc".
//
// Contract: the same as the RelayManger operations of the same names (RelayManger.h).
// TrafficStats may be called from any thread; counting costs the send and receive paths
// one increment each.
#pragma once

#include <Channel/Export.h>
#include <Channel/ILogicListener.h>
#include <Channel/RelayMembership.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Media datagrams this process exchanged with one room since the back end started.
struct RelayTrafficStats {
  uint64_t sentDatagrams = 0;      // handed to the room by SendData
  uint64_t receivedDatagrams = 0;  // arrived from the room's other members
  uint64_t sendDrops = 0;          // SendData calls for a joined room that could not send
};

class CHANNEL_API IRelayBackend {
 public:
  virtual ~IRelayBackend() = default;
  virtual void Config(uint32_t a, uint32_t b, uint16_t c, uint32_t d) = 0;
  virtual bool RegisterUDPChannel(uint32_t roomId) = 0;
  virtual void UnregisterUDPChannel(uint32_t roomId, bool leave) = 0;
  virtual bool RegisterLogicChannel(int64_t key, uint32_t roomId, uint32_t uin,
                                    ILogicListener* listener, uint8_t& logicId,
                                    bool isAudio) = 0;
  virtual void UnregisterLogicChannel(uint32_t roomId, uint32_t uin, uint8_t logicId,
                                      bool wait) = 0;
  virtual bool SendData(uint32_t roomId, const uint8_t* data, uint16_t length,
                        bool isAudio) = 0;

  // Host-side calls; back ends without a remote relay ignore them (false / no-op).
  virtual bool SetServerPublicKey(const uint8_t* /*key*/, size_t /*length*/) { return false; }
  virtual bool SetJoinTicket(uint32_t /*roomId*/, const uint8_t* /*ticket*/,
                             size_t /*length*/) {
    return false;
  }
  virtual void SetMembershipObserver(IRelayMembershipObserver* /*observer*/) {}

  // All zero for a room this back end never carried media for.
  virtual RelayTrafficStats TrafficStats(uint32_t roomId) const = 0;
};

using RelayBackendFactory = std::function<std::unique_ptr<IRelayBackend>()>;

// Registers a back end under a name for the life of the registrar.
class CHANNEL_API RelayBackendRegistrar {
 public:
  RelayBackendRegistrar(std::string name, RelayBackendFactory factory);
  ~RelayBackendRegistrar();
  RelayBackendRegistrar(const RelayBackendRegistrar&) = delete;
  RelayBackendRegistrar& operator=(const RelayBackendRegistrar&) = delete;

  static std::vector<std::string> Names();

 private:
  std::string name_;
};
