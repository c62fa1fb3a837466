// TestPeer: where a test must look inside an owner (the core's subsystems,
// the log sink, the packet channel), it goes through here, never through a
// public field. Friend of each class it opens; used by tests, fuzz targets and
// benchmarks only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "core/dvr_core.h"
#include "ipc/ipc_channel.h"

namespace tl::core {

struct TestPeer {
  static EventQueue& queue(DvrCore& core) { return core.eventQueue_; }
  // The queued records themselves, for a test that has no other thread
  // posting or dispatching.
  static RecordQueue& records(DvrCore& core) NO_THREAD_SAFETY_ANALYSIS { return core.eventQueue_.records_; }
  static SearchHandler& search(DvrCore& core) { return core.search_; }
  static CoreSettings& settings(DvrCore& core) { return core.settings_; }
  static std::string& machineId(DvrCore& core) { return core.machineId_; }
  static int64_t lowMemorySince(const DvrCore& core) { return core.lowMemorySince_; }
  static void setThrottling(DvrCore& core, bool on) { core.throttling_.store(on ? 1 : 0); }
  // Lets a core that stopped take events again (a fuzz target reuses one core).
  static void clearStop(DvrCore& core) { core.stopRequested_.store(0); }
  // The main thread's plug-in list (the passes and the dispatcher).
  static const PluginRegistry::List& plugins(DvrCore& core) { return core.plugins_.list(); }
  static const PluginRegistry::List& failedPlugins(DvrCore& core) { return core.plugins_.failedPlugins_; }

  // The channel's receive buffer and how much of it is filled (I/O thread).
  static std::array<uint8_t, 65536>& ipcReadBuffer(DvrCore& core) { return core.channel_->ipcReadBuffer_; }
  static uint64_t& ipcReadFill(DvrCore& core) { return core.channel_->ipcReadFill_; }
  // Puts a packet into the outbox as a posting thread would, marking the
  // drain as posted without posting it.
  static void addToOutboxWithoutDrain(DvrCore& core, IpcPacket packet) {
    IpcChannel& channel = *core.channel_;
    MutexLock lock(channel.outboxMutex_);
    channel.outbox_.push_back(std::move(packet));
    channel.drainPosted_ = true;
  }
  static IpcChannel& channel(DvrCore& core) { return *core.channel_; }
  static void setBackground(LogSink& sink, bool on) { sink.background_.store(on ? 1 : 0); }
  static Mutex& logMutex(LogSink& sink) RETURN_CAPABILITY(sink.logMutex_) { return sink.logMutex_; }
};

}  // namespace tl::core
