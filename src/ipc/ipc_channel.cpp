// The packet channel to the parent daemon: the inherited socket, receives cut
// into packets by the header length, and the send queue written in order,
// several whole packets per system call. After adopt() every function here but
// send() and waitForSends() runs on the I/O thread, so the socket, the buffer
// and the queue need no lock; only the outbox the posting threads fill has one.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>

#include "base/stats_counters.h"
#include "core/dvr_core.h"
#include "ipc/ipc_channel.h"
#include "ipc/ipc_packet.h"
#include "log/log.h"

namespace tl::core {

IpcChannel::IpcChannel(boost::asio::io_context& io, DvrCore& owner) : io_(io), owner_(owner), ipcSocket_(io) {}

IpcChannel::~IpcChannel() = default;

bool IpcChannel::adopt(int pipeFd) {
  boost::system::error_code ec;
  ipcSocket_.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), pipeFd, ec);
  if (ec) {
    logMessage(100, "failed to open ipc pipe");
    return false;
  }
  // Non-blocking for the I/O thread's own sends and receives: it tries them at
  // once and waits through the reactor only when the socket is not ready. If
  // the mode cannot be set, every operation goes through the reactor instead.
  ipcSocket_.non_blocking(true, ec);
  open_.store(true, std::memory_order_release);
  return true;
}

void IpcChannel::startRead() {
  // Only the start of one incomplete packet stays buffered between receives,
  // so the free part is never empty and a packet of 65,536 bytes always fits.
  ipcSocket_.async_receive(boost::asio::buffer(ipcReadBuffer_.data() + ipcReadFill_, ipcReadBuffer_.size() - ipcReadFill_),
                          readFlags_,
                          [this](const boost::system::error_code& ec, std::size_t count) { onRead(ec, count); });
}

void IpcChannel::onRead(const boost::system::error_code& error, std::size_t count) {
  // Receives that complete at once are handled in a bounded run here, without
  // a round through the I/O context each; the run ends early so that a daemon
  // that keeps sending cannot hold up the timer, signals and writes.
  constexpr int kReceivesPerRun = 32;
  boost::system::error_code ec = error;
  for (int received = 1;; ++received) {
    if (ec || count == 0) {
      disconnect();
      return;
    }
    takePackets(count);
    if (received == kReceivesPerRun || !ipcSocket_.non_blocking()) break;
    count = ipcSocket_.receive(
        boost::asio::buffer(ipcReadBuffer_.data() + ipcReadFill_, ipcReadBuffer_.size() - ipcReadFill_), 0,
        readFlags_, ec);
    if (ec == boost::asio::error::would_block) break;
  }
  startRead();
}

void IpcChannel::takePackets(std::size_t count) {
  ipcReadFill_ += count;
  // Whole packets are routed where they lie; what is left of a partial one
  // moves to the front once per receive, not once per packet.
  size_t at = 0;
  while (ipcReadFill_ - at >= kIpcHeaderSize) {
    const uint32_t length = readIpcHeader(ipcReadBuffer_.data() + at).length;
    if (length < kIpcHeaderSize || length > kIpcMaxPacket) {
      // Nothing in the stream says where the next packet starts: all of it goes.
      logMessage(50, "bad ipc packet length");
      at = ipcReadFill_;
      break;
    }
    if (length > ipcReadFill_ - at) break;
    owner_.routeIpcPacket(ipcReadBuffer_.data() + at, length);
    at += length;
  }
  if (at > 0) std::memmove(ipcReadBuffer_.data(), ipcReadBuffer_.data() + at, ipcReadFill_ - at);
  ipcReadFill_ -= at;
}

void IpcChannel::disconnect() {
  logMessage(100, "tolind ipc pipe disconnected");
  open_.store(false, std::memory_order_seq_cst);
  noteSendsDone();  // nothing more goes out
  if (ipcSocket_.is_open()) {
    // Pending operations complete with an aborted error; a write in progress
    // releases its packet, the rest stay queued until the destructor.
    boost::system::error_code ec;
    ipcSocket_.close(ec);
    if (ec) throw boost::system::system_error(ec, "close");
  }
  owner_.RequestStop();
}

uint32_t IpcChannel::send(const EventParms& event) {
  if (!open_.load(std::memory_order_acquire)) return 1;
  // An empty message would read as the end of the channel on the daemon's side.
  if (event.dataLength == 0) return 1;
  IpcPacket packet;
  packet.bytes.reset(new (std::nothrow) uint8_t[event.dataLength]);
  if (!packet.bytes) return 1;
  // The copy is taken here, so the plug-in may reuse its data once this returns.
  std::memcpy(packet.bytes.get(), event.data, event.dataLength);
  packet.length = event.dataLength;
  bool postDrain = false;
  {
    MutexLock lock(outboxMutex_);
    try {
      outbox_.push_back(std::move(packet));
    } catch (const std::bad_alloc&) {
      return 1;
    }
    postDrain = !drainPosted_;
    drainPosted_ = true;
    packetsAccepted_.fetch_add(1, std::memory_order_relaxed);
  }
  // While the I/O thread has a drain pending, later packets only join the
  // outbox: a burst costs one hand-over, not one per packet.
  if (postDrain) boost::asio::post(io_, [this] { drainOutbox(); });
  statsCounters.ipcPacketsOut.fetch_add(1, std::memory_order_relaxed);
  return 0;
}



void IpcChannel::drainOutbox() {
  {
    MutexLock lock(outboxMutex_);
    std::swap(outbox_, drainSpare_);
    drainPosted_ = false;
  }
  const bool wasIdle = ipcSendQueue_.empty();
  for (auto& packet : drainSpare_) ipcSendQueue_.push_back(std::move(packet));
  drainSpare_.clear();  // keeps its room for the next swap
  if (wasIdle) startWrite();
}

int IpcChannel::sendWholePackets() {
  constexpr size_t kMaxBatch = 32;
  mmsghdr messages[kMaxBatch];
  iovec pieces[kMaxBatch];
  size_t n = 0;
  for (; n < kMaxBatch && n < ipcSendQueue_.size(); ++n) {
    const IpcPacket& packet = ipcSendQueue_[n];
    if (packet.length > kIpcMaxPacket) break;  // sent in pieces, on its own
    pieces[n] = {packet.bytes.get(), static_cast<size_t>(packet.length)};
    messages[n] = {};
    messages[n].msg_hdr.msg_iov = &pieces[n];
    messages[n].msg_hdr.msg_iovlen = 1;
  }
  if (n == 0) return 0;
  int sent;
  do {
    sent = ::sendmmsg(ipcSocket_.native_handle(), messages, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  // Each packet is one message: one the socket took short cannot be completed
  // and is dropped unreported, like any short send.
  popHeads(static_cast<size_t>(sent));
  return sent;
}

void IpcChannel::startWrite() {
  if (ipcSendQueue_.empty() || !ipcSocket_.is_open()) return;
  writeChunk(0);
}

void IpcChannel::writeChunk(uint64_t offset) {
  // Sends the socket takes at once go out here one after another, without a
  // round through the I/O context each; only a send that would block waits.
  // The head stays in the queue, and its bytes in place, until its last send
  // completes.
  for (;;) {
    if (offset == 0 && ipcSocket_.non_blocking()) {
      const int sent = sendWholePackets();
      if (sent > 0) {
        if (ipcSendQueue_.empty() || !ipcSocket_.is_open()) return;
        continue;
      }
      if (sent < 0) {
        // The head failed: dropped, as a failed send of it would be.
        popHeads(1);
        if (ipcSendQueue_.empty() || !ipcSocket_.is_open()) return;
        continue;
      }
    }
    const IpcPacket& head = ipcSendQueue_.front();
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(head.length - offset, kIpcMaxPacket));
    const auto bytes = boost::asio::buffer(head.bytes.get() + offset, chunk);
    if (ipcSocket_.non_blocking()) {
      boost::system::error_code ec;
      const std::size_t sent = ipcSocket_.send(bytes, 0, ec);
      if (ec != boost::asio::error::would_block) {
        if (advanceWrite(ec, chunk, sent, offset)) continue;
        return;
      }
    }
    ipcSocket_.async_send(bytes, 0,
                         [this, offset, chunk](const boost::system::error_code& ec, std::size_t sent) mutable {
                           if (advanceWrite(ec, chunk, sent, offset)) writeChunk(offset);
                         });
    return;
  }
}

bool IpcChannel::advanceWrite(const boost::system::error_code& error, std::size_t chunk, std::size_t sent,
                              uint64_t& offset) {
  // Each send is one message: a short one cannot be completed, so a failed or
  // short send drops the packet unreported.
  if (!error && sent == chunk && offset + sent < ipcSendQueue_.front().length) {
    offset += sent;
    return true;
  }
  popHeads(1);
  offset = 0;
  return !ipcSendQueue_.empty() && ipcSocket_.is_open();
}

void IpcChannel::popHeads(size_t count) {
  ipcSendQueue_.erase(ipcSendQueue_.begin(), ipcSendQueue_.begin() + static_cast<std::ptrdiff_t>(count));
  packetsDone_.fetch_add(count, std::memory_order_seq_cst);
  noteSendsDone();
}

void IpcChannel::noteSendsDone() {
  // Paired with the waiter's flag: either it sees the new count before it
  // sleeps, or it is woken here.
  if (!sendWaiter_.load(std::memory_order_seq_cst)) return;
  MutexLock lock(sendWaitMutex_);
  sendsDone_.notifyAll();
}

void IpcChannel::waitForSends(std::chrono::milliseconds bound) {
  const uint64_t accepted = packetsAccepted_.load(std::memory_order_seq_cst);
  const auto written = [&] {
    return packetsDone_.load(std::memory_order_seq_cst) >= accepted ||
           !open_.load(std::memory_order_seq_cst);
  };
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool done;
  {
    MutexLock lock(sendWaitMutex_);
    sendWaiter_.store(true, std::memory_order_seq_cst);
    bool timedOut = false;
    while (!(done = written()) && !timedOut)
      timedOut = sendsDone_.waitUntil(sendWaitMutex_, deadline) == std::cv_status::timeout;
    sendWaiter_.store(false, std::memory_order_seq_cst);
  }
  if (!done)
    logMessage(50, "{:L} packet(s) for the daemon not written after waiting {} s at exit",
               accepted - packetsDone_.load(std::memory_order_seq_cst),
               std::chrono::duration_cast<std::chrono::seconds>(bound).count());
}

void IpcChannel::shutDown() {
  open_.store(false, std::memory_order_release);
  boost::system::error_code ignored;
  if (ipcSocket_.is_open()) ipcSocket_.close(ignored);
  ipcSendQueue_.clear();
}

void IpcChannel::setDaemonIdentity(std::string file, std::string version) {
  MutexLock lock(daemonMutex_);
  daemonFile_ = std::move(file);
  daemonVersion_ = std::move(version);
}

std::pair<std::string, std::string> IpcChannel::daemonIdentity() const {
  MutexLock lock(daemonMutex_);
  return {daemonFile_, daemonVersion_};
}

}  // namespace tl::core
