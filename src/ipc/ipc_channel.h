// IpcChannel: the packet channel to the parent daemon. It owns the inherited
// sequenced-packet socket, the receive buffer cut into packets by the header
// length, the outbox posting threads fill and the send queue the I/O thread
// writes in order, several whole packets per system call.
//
// Threads: adopt() runs on the main thread in Init, before the I/O thread
// exists; send() and waitForSends() on any thread; everything else on the I/O
// thread, so the socket, the buffer and the send queue need no lock.
#pragma once

#include <dvrcore/plugin_api.h>

#include <array>
#include <atomic>
#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace tl::core {

class DvrCore;
struct TestPeer;

// One packet waiting to be written to the daemon.
struct IpcPacket {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t length = 0;
};

class IpcChannel {
 public:
  // Complete packets go to owner.routeIpcPacket; the end of the channel
  // requests owner's stop. REQUIRES: owner and io outlive the channel.
  IpcChannel(boost::asio::io_context& io, DvrCore& owner);
  ~IpcChannel();
  IpcChannel(const IpcChannel&) = delete;
  IpcChannel& operator=(const IpcChannel&) = delete;

  // Init, main thread: adopts the inherited descriptor. False after "failed to
  // open ipc pipe".
  bool adopt(int pipeFd);
  // I/O thread. One receive into the free part of the buffer; without a socket
  // it completes at once with an error, which reads as a disconnect.
  void startRead();
  // I/O thread. Frames the buffered bytes by the header length, routes each
  // complete packet, discards everything buffered on a bad length, and reads
  // again; an error or end of stream closes the channel and requests the stop.
  void onRead(const boost::system::error_code& error, std::size_t count);
  // Any thread: copies the packet of an ipc event on the caller's thread and
  // hands the copy to the I/O thread. 0 accepted, 1 when there is no channel,
  // nothing to send or no memory for the copy.
  uint32_t send(const EventParms& event) EXCLUDES(outboxMutex_);
  // I/O thread. Moves the outbox to the send queue, in order, and starts
  // writing when the queue was idle.
  void drainOutbox() EXCLUDES(outboxMutex_);
  // I/O thread. Writes the send queue from its head, if the socket is open:
  // each packet is one message, a longer one goes in sends of at most 65,536
  // bytes.
  void startWrite();
  // Main thread, after the unload pass: waits until every packet accepted so
  // far has been written (or dropped by a failed send), the channel is gone,
  // or `bound` has passed; then says how many were left behind, if any.
  void waitForSends(std::chrono::milliseconds bound) EXCLUDES(sendWaitMutex_);
  // The core's destruction, once the I/O thread has ended: closes the socket
  // and drops the packets still queued.
  void shutDown();

  // The daemon's file name and version from its identity packet: written on
  // the I/O thread, read on any.
  void setDaemonIdentity(std::string file, std::string version) EXCLUDES(daemonMutex_);
  std::pair<std::string, std::string> daemonIdentity() const EXCLUDES(daemonMutex_);

 private:
  friend struct TestPeer;

  // I/O thread: the framing and routing of `count` newly received bytes.
  void takePackets(std::size_t count);
  // I/O thread: sends whole packets from the head of the queue, several per
  // system call; the number sent, 0 when the socket would block, -1 when the
  // head failed.
  int sendWholePackets();
  // I/O thread: the sends of the head packet from `offset` on.
  void writeChunk(uint64_t offset);
  // I/O thread: after one send of `chunk` bytes of which `sent` went out, the
  // offset of the next send (of the head, or 0 of the next packet once the
  // head is done and dropped); false when there is none to make.
  bool advanceWrite(const boost::system::error_code& error, std::size_t chunk, std::size_t sent, uint64_t& offset);
  // I/O thread: closes the socket and requests the stop.
  void disconnect();
  // I/O thread: takes `count` packets off the head of the send queue, written
  // or dropped, and tells a waiting exit.
  void popHeads(size_t count);
  void noteSendsDone() EXCLUDES(sendWaitMutex_);

  boost::asio::io_context& io_;
  DvrCore& owner_;

  // I/O thread only (adopt() before it exists).
  boost::asio::generic::seq_packet_protocol::socket ipcSocket_;
  std::array<uint8_t, 65536> ipcReadBuffer_{};  // I/O thread only
  uint64_t ipcReadFill_ = 0;                    // I/O thread only
  boost::asio::socket_base::message_flags readFlags_ = 0;  // I/O thread only: out flags of the pending receive
  std::deque<IpcPacket> ipcSendQueue_;          // I/O thread only
  std::vector<IpcPacket> drainSpare_;           // I/O thread only: the outbox's other half

  // Packets handed over by posting threads, in the order they were posted.
  // One hand-over to the I/O context is pending while drainPosted_ is set,
  // however many packets wait.
  Mutex outboxMutex_;
  std::vector<IpcPacket> outbox_ GUARDED_BY(outboxMutex_);
  bool drainPosted_ GUARDED_BY(outboxMutex_) = false;

  // Set by adopt(), cleared at the disconnect: what posting threads read
  // instead of the socket, which belongs to the I/O thread.
  std::atomic<bool> open_{false};
  // Packets accepted by send() (under outboxMutex_) and packets that have left
  // the send queue, written or dropped (I/O thread); the exit waits until the
  // second catches up with the first.
  std::atomic<uint64_t> packetsAccepted_{0};
  std::atomic<uint64_t> packetsDone_{0};
  std::atomic<bool> sendWaiter_{false};  // set while waitForSends waits
  Mutex sendWaitMutex_;                  // pairs the waiter's sleep with the I/O thread's wake-up
  CondVar sendsDone_;

  mutable Mutex daemonMutex_;
  std::string daemonFile_ GUARDED_BY(daemonMutex_);
  std::string daemonVersion_ GUARDED_BY(daemonMutex_);
};

}  // namespace tl::core
