// The relay library's singleton and its back-end registry.
#include <Channel/RelayManger.h>

#include <Channel/RelayTicket.h>
#include <CommonDll/AssertLogger.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace {

// Maps back-end names to factories and has its own lock, separate from State's.
struct Registry {
  std::mutex mutex;  // guards factories
  std::map<std::string, RelayBackendFactory> factories;
};

// Built on first use by any caller, so registrars that run during static initialisation, in any
// order, always find it constructed.
Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: registrars may outlive statics
  return *r;
}

// Settings given before Initialize are kept here and replayed onto the back end it builds. Once an
// instance exists, the setters record and forward.
struct State {
  std::mutex mutex;  // guards everything below; never held while calling a back end
  std::string selected = "inproc";
  uint32_t config[4] = {0, 0, 0, 0};
  uint16_t port = 0;
  bool configured = false;
  std::vector<uint8_t> serverKey;
  std::map<uint32_t, std::vector<uint8_t>> tickets;  // room -> the ticket of its next join
  IRelayMembershipObserver* observer = nullptr;
};

State& state() {
  static State* s = new State();
  return *s;
}

// Stays null until Initialize succeeds. The release store and acquire loads make a fully
// configured RelayManger visible to any thread calling Instance.
std::atomic<RelayManger*> g_instance{nullptr};

}  // namespace

// Registering a name twice replaces the older factory, and the destructor then erases the entry
// under that name whoever registered it.
RelayBackendRegistrar::RelayBackendRegistrar(std::string name, RelayBackendFactory factory)
    : name_(std::move(name)) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().factories[name_] = std::move(factory);
}

RelayBackendRegistrar::~RelayBackendRegistrar() {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().factories.erase(name_);
}

std::vector<std::string> RelayBackendRegistrar::Names() {
  std::lock_guard<std::mutex> lock(registry().mutex);
  std::vector<std::string> names;
  for (const auto& entry : registry().factories) names.push_back(entry.first);
  return names;
}

RelayManger::RelayManger(std::unique_ptr<IRelayBackend> backend) : backend_(std::move(backend)) {}

// Only checks that the name exists. The choice applies at the next Initialize, not to a running
// instance, and the two locks are taken one after the other, never together.
bool RelayManger::SelectBackend(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    if (registry().factories.count(name) == 0) {
      g_Logger.LogAssert("RelayManger::SelectBackend unknown back end '%s'\n", name.c_str());
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(state().mutex);
  state().selected = name;
  return true;
}

std::string RelayManger::SelectedBackend() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().selected;
}

// Returns true at once if an instance exists, even if a different back end has been selected
// since. Settings are snapshotted under the state lock, then the back end is built and configured
// with no lock held. Tickets are moved out so each is handed over once, then wiped.
bool RelayManger::Initialize(IModuleManager* /*manager*/) {
  if (g_instance.load(std::memory_order_acquire) != nullptr) return true;
  std::string name;
  uint32_t config[4];
  bool configured;
  std::vector<uint8_t> serverKey;
  std::map<uint32_t, std::vector<uint8_t>> tickets;
  IRelayMembershipObserver* observer;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    name = state().selected;
    std::copy(std::begin(state().config), std::end(state().config), config);
    configured = state().configured;
    serverKey = state().serverKey;
    tickets.swap(state().tickets);  // each ticket serves one join
    observer = state().observer;
  }
  RelayBackendFactory factory;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto it = registry().factories.find(name);
    if (it != registry().factories.end()) factory = it->second;
  }
  // The factory is copied out above so it runs outside the registry lock.
  if (!factory) {
    g_Logger.LogAssert("RelayManger::Initialize no back end named '%s'\n", name.c_str());
    return false;
  }
  std::unique_ptr<IRelayBackend> backend = factory();
  if (!backend) {
    g_Logger.LogAssert("RelayManger::Initialize back end '%s' failed to start\n", name.c_str());
    return false;
  }
  // Config is forwarded only if it was ever called, and the stored slot 2 is narrowed back to the
  // 16 bits it came from.
  if (configured) {
    backend->Config(config[0], config[1], static_cast<uint16_t>(config[2]), config[3]);
  }
  if (!serverKey.empty()) backend->SetServerPublicKey(serverKey.data(), serverKey.size());
  for (auto& entry : tickets) {
    backend->SetJoinTicket(entry.first, entry.second.data(), entry.second.size());
    RelayTicket::Wipe(entry.second.data(), entry.second.size());
  }
  if (observer != nullptr) backend->SetMembershipObserver(observer);
  // The instance is published only after all settings are applied, so Instance never returns a
  // half-configured back end.
  g_instance.store(new RelayManger(std::move(backend)), std::memory_order_release);
  g_Logger.LogAssert("RelayManger::Initialize back end '%s'\n", name.c_str());
  return true;
}

// exchange makes a repeated call delete null, and deleting the instance destroys its back end.
void RelayManger::DestroyInstance() {
  RelayManger* instance = g_instance.exchange(nullptr, std::memory_order_acq_rel);
  delete instance;
}

// Stored for any later Initialize and also forwarded to a live instance.
void RelayManger::Config(unsigned int a, unsigned int b, unsigned short c, unsigned int d) {
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().config[0] = a;
    state().config[1] = b;
    state().config[2] = c;
    state().config[3] = d;
    state().configured = true;
  }
  if (RelayManger* instance = Instance()) instance->backend_->Config(a, b, c, d);
}

// Only keys of exactly kKeyBytes are accepted. The key is stored even while an instance exists, so
// an instance built after DestroyInstance gets it as well.
bool RelayManger::SetServerPublicKey(const unsigned char* key, size_t length) {
  if (key == nullptr || length != RelayTicket::kKeyBytes) return false;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().serverKey.assign(key, key + length);
  }
  if (RelayManger* instance = Instance()) return instance->backend_->SetServerPublicKey(key, length);
  return true;
}

// With a live instance the ticket goes straight to the back end and is not kept here. Otherwise
// one ticket per room is held, and a repeat call wipes the old one before replacing it.
bool RelayManger::SetJoinTicket(unsigned int roomId, const unsigned char* ticket, size_t length) {
  if (ticket == nullptr || length != RelayTicket::kTicketBytes) return false;
  if (RelayManger* instance = Instance()) {
    return instance->backend_->SetJoinTicket(roomId, ticket, length);
  }
  std::lock_guard<std::mutex> lock(state().mutex);
  std::vector<uint8_t>& kept = state().tickets[roomId];
  if (!kept.empty()) RelayTicket::Wipe(kept.data(), kept.size());
  kept.assign(ticket, ticket + length);
  return true;
}

// Passing null clears the observer.
void RelayManger::SetMembershipObserver(IRelayMembershipObserver* observer) {
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().observer = observer;
  }
  if (RelayManger* instance = Instance()) instance->backend_->SetMembershipObserver(observer);
}

// Without an instance, all counters read as zero.
RelayTrafficStats RelayManger::TrafficStats(unsigned int roomId) {
  if (RelayManger* instance = Instance()) return instance->backend_->TrafficStats(roomId);
  return RelayTrafficStats{};
}

int64_t RelayManger::GetLibSymbolTime() {
  // Converts the build time from seconds to milliseconds.
  return static_cast<int64_t>(AV_RELAY_BUILD_TIME_S) * 1000;
}

// Null before Initialize and after DestroyInstance; the member functions below use backend_ and so
// need a live instance.
RelayManger* RelayManger::Instance() { return g_instance.load(std::memory_order_acquire); }

bool RelayManger::RegisterUDPChannel(unsigned int roomId) {
  return backend_->RegisterUDPChannel(roomId);
}

void RelayManger::UnregisterUDPChannel(unsigned int roomId, bool leave) {
  backend_->UnregisterUDPChannel(roomId, leave);
}

bool RelayManger::RegisterLogicChannel(int64_t key, unsigned int roomId, unsigned int uin,
                                       ILogicListener* listener, unsigned char& logicId,
                                       bool isAudio) {
  return backend_->RegisterLogicChannel(key, roomId, uin, listener, logicId, isAudio);
}

void RelayManger::UnregisterLogicChannel(unsigned int roomId, unsigned int uin,
                                         unsigned char logicId, bool wait) {
  backend_->UnregisterLogicChannel(roomId, uin, logicId, wait);
}

bool RelayManger::SendData(unsigned int roomId, const unsigned char* data, unsigned short length,
                           bool isAudio) {
  // Null data is allowed only with zero length, which is passed on as an empty packet.
  if (data == nullptr && length != 0) return false;
  return backend_->SendData(roomId, data, length, isAudio);
}
