// The packet channel to the parent daemon: the inherited socket, receives cut
// into packets by the header length, and the send queue written in order,
// several whole packets per system call. After adoptIpcSocket every function
// here runs on the I/O thread, so the socket, the buffer and the queue need no
// lock; only the outbox the posting threads fill has one.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <boost/asio/buffer.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>

#include "core/dvr_core.h"
#include "ipc/ipc_packet.h"
#include "log/log.h"

namespace tl::core {

bool DvrCore::adoptIpcSocket(int pipeFd) {
  boost::system::error_code ec;
  ipcSocket.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), pipeFd, ec);
  if (ec) {
    logMessage(100, "failed to open ipc pipe");
    return false;
  }
  // Non-blocking for the I/O thread's own sends and receives: it tries them at
  // once and waits through the reactor only when the socket is not ready. If
  // the mode cannot be set, every operation goes through the reactor instead.
  ipcSocket.non_blocking(true, ec);
  ipcChannelOpen.store(true, std::memory_order_release);
  return true;
}

void DvrCore::startIpcRead() {
  // Only the start of one incomplete packet stays buffered between receives,
  // so the free part is never empty and a packet of 65,536 bytes always fits.
  ipcSocket.async_receive(boost::asio::buffer(ipcReadBuffer.data() + ipcReadFill, ipcReadBuffer.size() - ipcReadFill),
                          ipcReadFlags,
                          [this](const boost::system::error_code& ec, std::size_t count) { onIpcRead(ec, count); });
}

void DvrCore::onIpcRead(const boost::system::error_code& error, std::size_t count) {
  // Receives that complete at once are handled in a bounded run here, without
  // a round through the I/O context each; the run ends early so that a daemon
  // that keeps sending cannot hold up the timer, signals and writes.
  constexpr int kReceivesPerRun = 32;
  boost::system::error_code ec = error;
  for (int received = 1;; ++received) {
    if (ec || count == 0) {
      disconnectIpc();
      return;
    }
    takeIpcPackets(count);
    if (received == kReceivesPerRun || !ipcSocket.non_blocking()) break;
    count = ipcSocket.receive(
        boost::asio::buffer(ipcReadBuffer.data() + ipcReadFill, ipcReadBuffer.size() - ipcReadFill), 0,
        ipcReadFlags, ec);
    if (ec == boost::asio::error::would_block) break;
  }
  startIpcRead();
}

void DvrCore::takeIpcPackets(std::size_t count) {
  ipcReadFill += count;
  // Whole packets are routed where they lie; what is left of a partial one
  // moves to the front once per receive, not once per packet.
  size_t at = 0;
  while (ipcReadFill - at >= kIpcHeaderSize) {
    const uint32_t length = readIpcHeader(ipcReadBuffer.data() + at).length;
    if (length < kIpcHeaderSize || length > kIpcMaxPacket) {
      // Nothing in the stream says where the next packet starts: all of it goes.
      logMessage(50, "bad ipc packet length");
      at = ipcReadFill;
      break;
    }
    if (length > ipcReadFill - at) break;
    routeIpcPacket(ipcReadBuffer.data() + at, length);
    at += length;
  }
  if (at > 0) std::memmove(ipcReadBuffer.data(), ipcReadBuffer.data() + at, ipcReadFill - at);
  ipcReadFill -= at;
}

void DvrCore::disconnectIpc() {
  logMessage(100, "tolind ipc pipe disconnected");
  ipcChannelOpen.store(false, std::memory_order_seq_cst);
  noteIpcSendsDone();  // nothing more goes out
  if (ipcSocket.is_open()) {
    // Pending operations complete with an aborted error; a write in progress
    // releases its packet, the rest stay queued until the destructor.
    boost::system::error_code ec;
    ipcSocket.close(ec);
    if (ec) throw boost::system::system_error(ec, "close");
  }
  RequestStop();
}

void DvrCore::drainIpcOutbox() {
  {
    std::lock_guard lock(ipcOutboxMutex);
    std::swap(ipcOutbox, ipcDrainSpare);
    ipcDrainPosted = false;
  }
  const bool wasIdle = ipcSendQueue.empty();
  for (auto& packet : ipcDrainSpare) ipcSendQueue.push_back(std::move(packet));
  ipcDrainSpare.clear();  // keeps its room for the next swap
  if (wasIdle) startIpcWrite();
}

int DvrCore::sendWholeIpcPackets() {
  constexpr size_t kMaxBatch = 32;
  mmsghdr messages[kMaxBatch];
  iovec pieces[kMaxBatch];
  size_t n = 0;
  for (; n < kMaxBatch && n < ipcSendQueue.size(); ++n) {
    const IpcPacket& packet = ipcSendQueue[n];
    if (packet.length > kIpcMaxPacket) break;  // sent in pieces, on its own
    pieces[n] = {packet.bytes.get(), static_cast<size_t>(packet.length)};
    messages[n] = {};
    messages[n].msg_hdr.msg_iov = &pieces[n];
    messages[n].msg_hdr.msg_iovlen = 1;
  }
  if (n == 0) return 0;
  int sent;
  do {
    sent = ::sendmmsg(ipcSocket.native_handle(), messages, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  // Each packet is one message: one the socket took short cannot be completed
  // and is dropped unreported, like any short send.
  popIpcHeads(static_cast<size_t>(sent));
  return sent;
}

void DvrCore::startIpcWrite() {
  if (ipcSendQueue.empty() || !ipcSocket.is_open()) return;
  writeIpcChunk(0);
}

void DvrCore::writeIpcChunk(uint64_t offset) {
  // Sends the socket takes at once go out here one after another, without a
  // round through the I/O context each; only a send that would block waits.
  // The head stays in the queue, and its bytes in place, until its last send
  // completes.
  for (;;) {
    if (offset == 0 && ipcSocket.non_blocking()) {
      const int sent = sendWholeIpcPackets();
      if (sent > 0) {
        if (ipcSendQueue.empty() || !ipcSocket.is_open()) return;
        continue;
      }
      if (sent < 0) {
        // The head failed: dropped, as a failed send of it would be.
        popIpcHeads(1);
        if (ipcSendQueue.empty() || !ipcSocket.is_open()) return;
        continue;
      }
    }
    const IpcPacket& head = ipcSendQueue.front();
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(head.length - offset, kIpcMaxPacket));
    const auto bytes = boost::asio::buffer(head.bytes.get() + offset, chunk);
    if (ipcSocket.non_blocking()) {
      boost::system::error_code ec;
      const std::size_t sent = ipcSocket.send(bytes, 0, ec);
      if (ec != boost::asio::error::would_block) {
        if (advanceIpcWrite(ec, chunk, sent, offset)) continue;
        return;
      }
    }
    ipcSocket.async_send(bytes, 0,
                         [this, offset, chunk](const boost::system::error_code& ec, std::size_t sent) mutable {
                           if (advanceIpcWrite(ec, chunk, sent, offset)) writeIpcChunk(offset);
                         });
    return;
  }
}

bool DvrCore::advanceIpcWrite(const boost::system::error_code& error, std::size_t chunk, std::size_t sent,
                              uint64_t& offset) {
  // Each send is one message: a short one cannot be completed, so a failed or
  // short send drops the packet unreported.
  if (!error && sent == chunk && offset + sent < ipcSendQueue.front().length) {
    offset += sent;
    return true;
  }
  popIpcHeads(1);
  offset = 0;
  return !ipcSendQueue.empty() && ipcSocket.is_open();
}

void DvrCore::popIpcHeads(size_t count) {
  ipcSendQueue.erase(ipcSendQueue.begin(), ipcSendQueue.begin() + static_cast<std::ptrdiff_t>(count));
  ipcPacketsDone.fetch_add(count, std::memory_order_seq_cst);
  noteIpcSendsDone();
}

void DvrCore::noteIpcSendsDone() {
  // Paired with the waiter's flag: either it sees the new count before it
  // sleeps, or it is woken here.
  if (!ipcSendWaiter.load(std::memory_order_seq_cst)) return;
  std::lock_guard lock(ipcSendWaitMutex);
  ipcSendsDone.notify_all();
}

void DvrCore::waitForIpcSends(std::chrono::milliseconds bound) {
  const uint64_t accepted = ipcPacketsAccepted.load(std::memory_order_seq_cst);
  const auto written = [&] {
    return ipcPacketsDone.load(std::memory_order_seq_cst) >= accepted ||
           !ipcChannelOpen.load(std::memory_order_seq_cst);
  };
  bool done;
  {
    std::unique_lock lock(ipcSendWaitMutex);
    ipcSendWaiter.store(true, std::memory_order_seq_cst);
    done = ipcSendsDone.wait_for(lock, bound, written);
    ipcSendWaiter.store(false, std::memory_order_seq_cst);
  }
  if (!done)
    logMessage(50, "{:L} packet(s) for the daemon not written after waiting {} s at exit",
               accepted - ipcPacketsDone.load(std::memory_order_seq_cst),
               std::chrono::duration_cast<std::chrono::seconds>(bound).count());
}

}  // namespace tl::core
