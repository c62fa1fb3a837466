// Routing between the daemon, the core and the plug-ins: the daemon's identity
// and stop packets are the core's, every other packet goes to the plug-in its
// address names.
#include <string>

#include "base/stats_counters.h"
#include "core/dvr_core.h"
#include "ipc/ipc_channel.h"
#include "ipc/ipc_packet.h"
#include "plugin/plugin.h"

namespace tl::core {

void DvrCore::routeIpcPacket(const uint8_t* packet, uint32_t length) {
  const IpcHeader header = readIpcHeader(packet);
  if (header.type == kIpcTypeIdentity) {
    const auto strings =
        splitIpcStrings({reinterpret_cast<const char*>(packet) + kIpcHeaderSize, length - kIpcHeaderSize});
    // A string the packet does not carry keeps its value. Only this thread
    // writes the identity, so reading it first loses no other change.
    const auto [file, version] = channel_->daemonIdentity();
    channel_->setDaemonIdentity(strings.size() >= 1 ? std::string(strings[0]) : file,
                                strings.size() >= 2 ? std::string(strings[1]) : version);
    // Once in the background the core stays there.
    if (strings.size() >= 3 && strings[2] == "Background:true") log_.enterBackground();
    return;
  }
  if (header.type == kIpcTypeStop) {
    RequestStop();
    return;
  }
  // Packets that come before the load pass find no plug-in and are dropped.
  const auto list = pluginList();
  if (!list) return;
  for (const auto& plugin : *list) {
    if (!ipcAddressSelects(header.address, plugin->address())) continue;
    narrowIoThreadIfPending();
    plugin->deliverIpcResult(packet, length);
    statsCounters.ipcPacketsIn.fetch_add(1, std::memory_order_relaxed);
    statsCounters.ipcBytesIn.fetch_add(length, std::memory_order_relaxed);
    return;
  }
}

std::pair<std::string, std::string> DvrCore::daemonIdentity() const { return channel_->daemonIdentity(); }

bool DvrCore::adoptIpcSocket(int pipeFd) { return channel_->adopt(pipeFd); }
void DvrCore::startIpcRead() { channel_->startRead(); }
void DvrCore::onIpcRead(const boost::system::error_code& error, std::size_t count) { channel_->onRead(error, count); }
void DvrCore::drainIpcOutbox() { channel_->drainOutbox(); }
void DvrCore::startIpcWrite() { channel_->startWrite(); }
void DvrCore::waitForIpcSends(std::chrono::milliseconds bound) { channel_->waitForSends(bound); }
uint32_t DvrCore::sendIpc(const EventParms& event) { return channel_->send(event); }

}  // namespace tl::core
