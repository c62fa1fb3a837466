/*
 * Wraps one plug-in library: opening it with dlopen, resolving its entry points, calling Load,
 * Open, Close and Unload in turn, and handing events, search requests and IPC results to whichever
 * entry point it exports. Entry points are atomic pointers cleared before the library is closed;
 * calls from other threads hold a CallGuard, and releaseLibrary waits for that count to reach zero
 * before dlclose. Each call into the library runs inside an EnteredCall naming this plug-in's
 * trace for reports and the watchdog.
 */
#include "plugin/plugin.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/alt_stack.h"
#include "base/clock.h"
#include "base/module_map.h"
#include "log/log.h"
#include "plugin/plugin_observer.h"

namespace tl::core {

namespace {

template <typename Record>
Record headerOnly(uint32_t version) {
  // Zeroes the whole record, then fills the size and version header; every record passed to the
  // plug-in is built this way.
  Record record{};
  record.size = sizeof(Record);
  record.version = version;
  return record;
}

bool receives(uint64_t kindWord) { return (kindWord & DVR_RECEIVE_BIT) != 0; }

// Audio and video come back to their own source only when meant for one of its
// outputs; a kind word with extra bits never reaches a plug-in with id 0.
bool acceptsMedia(const EventParms& event, uint64_t exactKind, uint64_t address, uint64_t kindWord) {
  if (event.kind == exactKind) {
    if (addressesMatch(event.source, address)) return (event.streamFlags & DVR_STREAM_OUTPUT) != 0;
    return receives(kindWord);
  }
  // Reached for a kind word with extra bits (event.kind differs from exactKind): a plug-in whose
  // address is not the core's and whose log id is 0 is refused before its receive bit is checked.
  if (address != DVR_ADDRESS_CORE && logIdOf(address) == 0) return false;
  return receives(kindWord);
}

}  // namespace

Plugin::CallGuard::CallGuard(const Plugin& plugin) : plugin_(plugin) {
  plugin_.callsInFlight_.fetch_add(1, std::memory_order_seq_cst);
}

Plugin::CallGuard::~CallGuard() {
  // Only the guard that brings the count to zero wakes the waiters in waitForCallsInFlight.
  if (plugin_.callsInFlight_.fetch_sub(1, std::memory_order_seq_cst) == 1) plugin_.callsInFlight_.notify_all();
}

Plugin::Plugin(std::string fileName) : fileName_(std::move(fileName)), trace_(newPluginTrace(fileName_)) {
  // desc_ carries its size and version 3 before Load fills it.
  desc_.size = sizeof(PluginDesc);
  desc_.version = 3;
}

Plugin::~Plugin() {
  // Close runs before Unload; each step does nothing once its entry point or library is gone, so a
  // plug-in that never opened only goes through unload.
  close();
  unload();
}

template <typename Fn>
Fn Plugin::resolve(const char* name) const {
  if (library_ == nullptr) return nullptr;
  return reinterpret_cast<Fn>(dlsym(library_, name));
}

std::shared_ptr<Plugin> Plugin::loadPlugin(const std::string& path, PostEventFn postEvent, const char* machineId,
                                           uint32_t machineIdLength, PluginObserver* observer) {
  // The observer hears of every attempt, failed loads included, since loadLibrary always returns a
  // Plugin carrying its codes.
  auto plugin = loadLibrary(path, postEvent, machineId, machineIdLength, observer);
  if (observer != nullptr) observer->loaded(*plugin);
  return plugin;
}

std::shared_ptr<Plugin> Plugin::loadLibrary(const std::string& path, PostEventFn postEvent, const char* machineId,
                                            uint32_t machineIdLength, PluginObserver* observer) {
  // RTLD_NOW resolves every symbol at once, so a library with unresolved symbols fails here rather
  // than at its first call; RTLD_LOCAL keeps its symbols from the other plug-ins. dlerror is read
  // at once, before anything can replace its text.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  const char* loaderError = handle == nullptr ? dlerror() : nullptr;
  std::shared_ptr<Plugin> plugin(new Plugin(std::filesystem::path(path).filename().string()));
  plugin->observer_ = observer;
  plugin->library_ = handle;
  if (handle == nullptr) {
    plugin->loadCode_ = ELIBACC;
    plugin->errorText_ = loaderError != nullptr ? loaderError : "unknown";
    return plugin;
  }

  const auto load = plugin->resolve<LoadFn>("Load");
  const auto unload = plugin->resolve<UnloadFn>("Unload");
  // A library lacking either is closed again and marked -101.
  if (load == nullptr || unload == nullptr) {
    plugin->loadCode_ = -101;
    plugin->errorText_ = "missing Load()/Unload()";
    plugin->releaseLibrary();
    return plugin;
  }
  plugin->load_ = load;
  plugin->unload_ = unload;
  // A crash report names the frames of this library from now on.
  refreshModuleMap();

  auto parms = headerOnly<LoadParms>(4);
  parms.postEvent = postEvent;
  parms.machineId = machineId;
  parms.machineIdLength = machineIdLength;
  const int64_t start = steadyNowNs();
  int32_t code;
  {
    const EnteredCall call(plugin->trace_, "Load");
    code = load(&parms, &plugin->desc_);
  }
  // The EnteredCall block has closed, so the thread no longer counts as inside the plug-in when
  // the time is taken.
  plugin->loadTimeNs_ = steadyNowNs() - start;
  plugin->loadCode_ = code;
  // OnIpcResult and IOCTL are looked up only after a successful Load; a failing code becomes the
  // error text (for 3, "load code 3") and the library is closed.
  if (code == 0) {
    plugin->onIpcResult_ = plugin->resolve<OnIpcResultFn>("OnIpcResult");
    plugin->ioctl_ = plugin->resolve<IoctlFn>("IOCTL");
  } else {
    plugin->errorText_ = fmt::format("load code {}", code);
    plugin->releaseLibrary();
  }
  return plugin;
}

void Plugin::open() {
  // Opening twice does nothing once Open was stored. When Open or Close is missing, whichever was
  // found is still stored and the observer hears of the -102 failure.
  if (open_.load() != nullptr) return;
  const auto open = resolve<OpenFn>("Open");
  const auto close = resolve<CloseFn>("Close");
  if (open == nullptr || close == nullptr) {
    open_ = open;
    close_ = close;
    openCode_ = -102;
    errorText_ = "missing Open()/Close()";
    if (observer_ != nullptr) observer_->opened(*this);
    return;
  }
  onEvent_ = resolve<OnEventFn>("OnEvent");
  onSearch_ = resolve<OnSearchFn>("OnSearch");
  read_ = resolve<ReadFn>("Read");
  write_ = resolve<WriteFn>("Write");
  open_ = open;
  close_ = close;

  const auto parms = headerOnly<OpenParms>(1);
  auto result = headerOnly<OpenResult>(1);
  const int64_t start = steadyNowNs();
  {
    const EnteredCall call(trace_, "Open");
    open(&parms, &result);
  }
  openTimeNs_ = steadyNowNs() - start;
  // The async reader starts only after Open returns, and only when Read was exported and the
  // plug-in asked for a reader.
  StartAsyncReaderIf();
  if (observer_ != nullptr) observer_->opened(*this);
}

void Plugin::close() {
  if (const auto close = close_.load(); close != nullptr) {
    const auto parms = headerOnly<CloseParms>(1);
    auto result = headerOnly<CloseResult>(1);
    {
      const EnteredCall call(trace_, "Close");
      close(&parms, &result);
    }
    if (observer_ != nullptr) observer_->closed(*this);
  }
  // Clears only the open-level entry points, Open through Write; Load, Unload, OnIpcResult and
  // IOCTL stay for unload. A second close calls nothing, since close_ is now null.
  clearEntryPoints(false);
}

void Plugin::unload() {
  // Lent threads run inside the library, so they are joined first; Unload is read before every
  // entry point is cleared, and guarded calls drain before Unload runs.
  joinLentThread(readerThread_, "reader");
  joinLentThread(workerThread_, "worker");
  const auto unload = unload_.load();
  // No other thread may enter the library from here on.
  clearEntryPoints(true);
  waitForCallsInFlight();
  if (unload != nullptr) {
    const auto parms = headerOnly<UnloadParms>(1);
    auto result = headerOnly<UnloadResult>(1);
    const EnteredCall call(trace_, "Unload");
    unload(&parms, &result);
  }
  // A load that failed has already closed its library, so the observer hears of no unloading for
  // it.
  const bool wasLoaded = library_ != nullptr;
  releaseLibrary();
  if (observer_ != nullptr && wasLoaded) observer_->unloaded(*this);
}

void Plugin::joinLentThread(std::thread& thread, const char* which) {
  if (!thread.joinable()) return;
  if (observer_ != nullptr) observer_->joiningLentThread(*this, which);
  {
    // Publishes what this teardown waits for, so a stall report names the lent thread it is stuck
    // on.
    const Waiting waiting(trace_, std::string_view(which) == "reader"
                                      ? "its lent reader thread to return from \"Read\""
                                      : "its lent worker thread to return from \"IOCTL\" code 1");
    thread.join();
  }
  if (observer_ != nullptr) observer_->joinedLentThread(*this, which);
}

void Plugin::releaseLibrary() {
  // Clears every entry point and drains guarded calls before dlclose; the closing is noted first
  // so a crash in a thread still running the library's code can be traced to it. Called again, it
  // only clears and waits.
  clearEntryPoints(true);
  waitForCallsInFlight();
  if (library_ != nullptr) {
    noteLibraryClosing(trace_, steadyNowNs());
    dlclose(library_);
  }
  library_ = nullptr;
}

void Plugin::clearEntryPoints(bool all) {
  open_ = nullptr;
  close_ = nullptr;
  onEvent_ = nullptr;
  onSearch_ = nullptr;
  read_ = nullptr;
  write_ = nullptr;
  if (!all) return;
  load_ = nullptr;
  unload_ = nullptr;
  onIpcResult_ = nullptr;
  ioctl_ = nullptr;
}

void Plugin::waitForCallsInFlight() {
  if (callsInFlight_.load(std::memory_order_seq_cst) == 0) return;
  const Waiting waiting(trace_, "its calls in flight to return (a daemon packet, a search call or a log delivery)");
  // wait(n) blocks while the count still equals n, so the loop re-reads until it is zero; the
  // Waiting record is set only when something is outstanding.
  for (uint32_t n; (n = callsInFlight_.load(std::memory_order_seq_cst)) != 0;) callsInFlight_.wait(n);
}

bool Plugin::acceptsEvent(const EventParms& event) const {
  const uint64_t self = desc_.address;
  // Stored events go only to their destination. Otherwise watchdog events return only to their
  // sender, log events never do, config and analytic events reach their sender only with a nonzero
  // param, and unknown kinds are refused.
  if ((event.flags & DVR_FLAG_STORED) != 0) return addressesMatch(event.destination, self);
  const bool fromSelf = addressesMatch(event.source, self);
  switch (kindOf(event)) {
    case DVR_KIND_VIDEO: return acceptsMedia(event, DVR_KIND_VIDEO, self, desc_.videoWord);
    case DVR_KIND_AUDIO: return acceptsMedia(event, DVR_KIND_AUDIO, self, desc_.audioWord);
    case DVR_KIND_ALARM: return receives(desc_.alarmWord);
    case DVR_KIND_PTZ: return receives(desc_.ptzWord);
    case DVR_KIND_SERIAL: return receives(desc_.serialWord);
    case DVR_KIND_WATCHDOG: return fromSelf;
    case DVR_KIND_LOG: return !fromSelf && receives(desc_.logWord);
    case DVR_KIND_CONFIG: return !fromSelf || event.param != 0;
    case DVR_KIND_POS: return receives(desc_.posWord);
    case DVR_KIND_ANALYTIC: return fromSelf ? event.param != 0 : receives(desc_.analyticWord);
    default: return false;
  }
}

bool Plugin::deliverEventFromAnyThread(EventParms& event) {
  // The guard makes releaseLibrary wait for this delivery; deliverEvent alone takes none.
  CallGuard guard(*this);
  return deliverEvent(event);
}

bool Plugin::deliverEvent(EventParms& event) {
  // Uses one entry point: OnEvent when exported; else a config event through IOCTL; else Write
  // when the plug-in asked for write delivery. Only the low byte of OnEvent's return counts, so
  // 0x100 means refused.
  if (const auto onEvent = onEvent_.load(); onEvent != nullptr) {
    const EnteredCall call(trace_, "OnEvent", &event);
    return (onEvent(&event) & 0xFF) != 0;
  }
  if (event.kind == DVR_KIND_CONFIG) {
    const auto ioctl = ioctl_.load();
    if (ioctl == nullptr) return false;
    auto parms = headerOnly<IoctlParms>(1);
    parms.code = DVR_IOCTL_CONFIG_EVENT;
    parms.data = event.data;
    parms.dataLength = event.dataLength;
    auto result = headerOnly<IoctlResult>(1);
    result.code = DVR_IOCTL_CONFIG_EVENT;
    const EnteredCall call(trace_, "IOCTL 2", &event);
    ioctl(&parms, &result);
    return result.result != 0;
  }
  if (const auto write = write_.load(); write != nullptr && desc_.writeDelivery != 0) {
    auto parms = headerOnly<WriteParms>(1);
    parms.dataLength = event.dataLength;
    // Write gets the event's bytes from offset 16 on, as many as WriteParms::event holds; the
    // first 16 bytes of EventParms are not copied.
    std::memcpy(parms.event, reinterpret_cast<const uint8_t*>(&event) + 16, sizeof parms.event);
    auto result = headerOnly<WriteResult>(1);
    const EnteredCall call(trace_, "Write", &event);
    write(&parms, &result);
    return result.result != 0;
  }
  return false;
}

void Plugin::deliverIpcResult(const void* packet, uint32_t length) {
  CallGuard guard(*this);
  // OnIpcResult is preferred; without it the packet goes to IOCTL with DVR_IOCTL_IPC_RESULT, and
  // with neither it is dropped.
  if (const auto onIpcResult = onIpcResult_.load(); onIpcResult != nullptr) {
    const EnteredCall call(trace_, "OnIpcResult");
    onIpcResult(packet, length);
  } else if (const auto ioctl = ioctl_.load(); ioctl != nullptr) {
    auto parms = headerOnly<IoctlParms>(1);
    parms.code = DVR_IOCTL_IPC_RESULT;
    parms.data = const_cast<void*>(packet);
    parms.dataLength = length;
    auto result = headerOnly<IoctlResult>(1);
    result.code = DVR_IOCTL_IPC_RESULT;
    const EnteredCall call(trace_, "IOCTL 4");
    ioctl(&parms, &result);
  }
}

void Plugin::deliverSearch(EventParms& request) {
  CallGuard guard(*this);
  // The observer sees the request before and after the call, both inside the guard.
  if (observer_ != nullptr) observer_->searchCall(*this, request, true);
  deliverSearchCall(request);
  if (observer_ != nullptr) observer_->searchCall(*this, request, false);
}

void Plugin::deliverSearchCall(EventParms& request) {
  if (const auto onSearch = onSearch_.load(); onSearch != nullptr) {
    const EnteredCall call(trace_, "OnSearch", &request);
    onSearch(&request);
  } else if (const auto read = read_.load(); read != nullptr && desc_.wantsReader != 0) {
    auto parms = headerOnly<ReadParms>(1);
    parms.mode = 1;
    parms.requestLength = request.dataLength;
    parms.requestData = request.data;
    parms.requester = request.destination;
    const EnteredCall call(trace_, "Read", &request);
    read(&parms, nullptr);
  }
}

bool Plugin::isSearchProvider() const {
  if (onSearch_.load() != nullptr) return true;
  // A Read-based provider also needs the stored-provider bit in at least one of its kind words.
  if (read_.load() == nullptr || desc_.wantsReader == 0) return false;
  const uint64_t words = desc_.videoWord | desc_.audioWord | desc_.alarmWord | desc_.logWord | desc_.posWord |
                         desc_.analyticWord;
  return (words & DVR_STORED_PROVIDER_BIT) != 0;
}

void Plugin::ProvideWorkerThreadIf() {
  const auto ioctl = ioctl_.load();
  if (ioctl == nullptr || desc_.wantsWorkerThread == 0) return;
  try {
    // The thread captures the IOCTL pointer and the trace by value, not this Plugin; unload joins
    // it before the library closes. A failed start is logged at level 75 and the plug-in runs
    // without a worker.
    workerThread_ = std::thread([ioctl, trace = trace_] {
      provideAltStack();
      setThreadRole(ThreadRole::worker, trace);
      const EnteredCall call(trace, "IOCTL 1");
      auto parms = headerOnly<IoctlParms>(1);
      parms.code = DVR_IOCTL_WORKER_THREAD;
      auto result = headerOnly<IoctlResult>(1);
      result.code = DVR_IOCTL_WORKER_THREAD;
      ioctl(&parms, &result);
    });
  } catch (const std::system_error& e) {
    logMessage(75, "no worker thread for {}: {}", fileName_, e.what());
  }
}

void Plugin::StartAsyncReaderIf() {
  const auto read = read_.load();
  if (read == nullptr || desc_.wantsReader == 0) return;
  try {
    // Like the worker, captures Read and the trace by value; its parms carry mode 1 with no
    // request fields, unlike a search's Read.
    readerThread_ = std::thread([read, trace = trace_] {
      provideAltStack();
      setThreadRole(ThreadRole::reader, trace);
      const EnteredCall call(trace, "Read");
      auto parms = headerOnly<ReadParms>(1);
      parms.mode = 1;
      read(&parms, nullptr);
    });
  } catch (const std::system_error& e) {
    logMessage(75, "no reader thread for {}: {}", fileName_, e.what());
  }
}

}  // namespace tl::core
