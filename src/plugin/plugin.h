// Plugin: one plug-in shared object, from the opening of its library to its
// closing. Always held by std::shared_ptr (the registry, the log plug-in slot,
// and each search thread for the length of its call).
//
// Every call into the plug-in's code goes through this class. The entry points
// are atomic so that threads other than the main thread (I/O thread, search
// threads, logging threads after a stop, lent threads) can read them while the
// main thread clears them; those calls are counted while in flight, and
// unload() clears every entry point and waits for the count to reach zero
// before it calls "Unload" and closes the library. No core lock is held while
// plug-in code runs.
#pragma once

#include <dvrcore/plugin_api.h>

#include "plugin/call_trace.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace tl::core {

class PluginObserver;

class Plugin {
 public:
  // Opens the library at `path` (immediate binding, local scope) and calls
  // "Load". Always returns a Plugin; success is library() != nullptr.
  // `observer`, when given, hears of this plug-in's calls until it is gone.
  static std::shared_ptr<Plugin> loadPlugin(const std::string& path, PostEventFn postEvent, const char* machineId,
                                            uint32_t machineIdLength, PluginObserver* observer = nullptr);

  // Closes and unloads, as far as that has not happened yet.
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Main thread. Resolves "Open"/"Close" and the delivery entry points, calls
  // "Open", then starts the reader thread if asked for. At most once.
  void open();
  // Main thread (or the thread destroying the plug-in). Calls "Close" when
  // resolved, then clears the entry points that only an open plug-in has.
  void close();
  // Joins the reader, then the worker thread; waits for calls in flight;
  // calls "Unload"; closes the library.
  void unload();
  // Clears every entry point (waiting for calls in flight) and closes the library.
  void releaseLibrary();

  // The event acceptance test (a few comparisons on the description).
  bool acceptsEvent(const EventParms& event) const;
  // Delivers an event: "OnEvent", or "IOCTL" code 2 for an exact config event,
  // or "Write" when the plug-in asked for it. True: the plug-in keeps a
  // reference to the event's data block.
  // REQUIRES: the thread that runs the passes (the dispatcher): close and
  // unload never overlap it, so the call is not counted as in flight.
  bool deliverEvent(EventParms& event);
  // The same from any other thread, counted as a call in flight.
  bool deliverEventFromAnyThread(EventParms& event);
  // A daemon packet: "OnIpcResult", else "IOCTL" code 4. I/O thread.
  void deliverIpcResult(const void* packet, uint32_t length);
  // A search request: "OnSearch", else "Read" with the request when the
  // plug-in asked for a reader. Search threads.
  void deliverSearch(EventParms& request);
  bool isSearchProvider() const;

  // Lent threads: started when asked for in the description and the entry
  // point exists; joined by unload().
  void ProvideWorkerThreadIf();
  void StartAsyncReaderIf();

  void* library() const { return library_; }
  const PluginDesc& desc() const { return desc_; }
  uint64_t address() const { return desc_.address; }
  // Log id: pluginId, or 0 for a plug-in without an id.
  uint32_t logId() const { return logIdOf(desc_.address); }
  const std::string& fileName() const { return fileName_; }
  // The file name up to its first ".".
  std::string displayName() const { return fileName_.substr(0, fileName_.find('.')); }
  int32_t loadCode() const { return loadCode_; }
  int32_t openCode() const { return openCode_; }
  int64_t loadTimeNs() const { return loadTimeNs_; }
  int64_t openTimeNs() const { return openTimeNs_; }
  const std::string& errorText() const { return errorText_; }
  // Which thread is inside this plug-in, and its delivery times; lives until
  // the process ends.
  PluginTrace* trace() const { return trace_; }

 private:
  explicit Plugin(std::string fileName);
  static std::shared_ptr<Plugin> loadLibrary(const std::string& path, PostEventFn postEvent, const char* machineId,
                                             uint32_t machineIdLength, PluginObserver* observer);
  void joinLentThread(std::thread& thread, const char* which);
  void deliverSearchCall(EventParms& request);

  // Counts a call from a thread other than the one clearing the entry points.
  class CallGuard {
   public:
    explicit CallGuard(const Plugin& plugin);
    ~CallGuard();

   private:
    const Plugin& plugin_;
  };
  void clearEntryPoints(bool all);
  void waitForCallsInFlight();
  template <typename Fn>
  Fn resolve(const char* name) const;

  // Main thread: set by loadPlugin, cleared by releaseLibrary once no call is
  // in flight; other threads reach the library only through the entry points.
  void* library_ = nullptr;
  // Written by the main thread (resolved, then cleared by close and unload),
  // read by any thread before each call.
  std::atomic<LoadFn> load_{nullptr};
  std::atomic<UnloadFn> unload_{nullptr};
  std::atomic<OpenFn> open_{nullptr};
  std::atomic<CloseFn> close_{nullptr};
  std::atomic<OnIpcResultFn> onIpcResult_{nullptr};
  std::atomic<OnEventFn> onEvent_{nullptr};
  std::atomic<OnSearchFn> onSearch_{nullptr};
  std::atomic<ReadFn> read_{nullptr};
  std::atomic<WriteFn> write_{nullptr};
  std::atomic<IoctlFn> ioctl_{nullptr};
  // Main thread: started by the passes, joined by unload().
  std::thread workerThread_;
  std::thread readerThread_;
  // Written by loadPlugin and open() on the main thread before the plug-in is
  // published to other threads; read-only afterwards.
  PluginDesc desc_{};
  std::string fileName_;
  PluginObserver* observer_ = nullptr;  // constant from construction; may be null
  PluginTrace* const trace_;
  int32_t loadCode_ = 0;
  int32_t openCode_ = 0;
  int64_t loadTimeNs_ = 0;
  int64_t openTimeNs_ = 0;
  std::string errorText_;
  // Any thread: calls from threads other than the main thread now running in
  // the plug-in's code.
  mutable std::atomic<uint32_t> callsInFlight_{0};
};

}  // namespace tl::core
