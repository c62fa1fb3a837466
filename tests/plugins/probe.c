/* probe: a configurable test plug-in, built only against the SDK header.
 *
 * Which entry points it exports is fixed at build time (PROBE_EXPORT_* below);
 * how it describes and behaves is read at "Load" from "<stem>.cfg" in the
 * working directory, where <stem> is its own file name without ".so", so one
 * build copied under several names serves as several plug-ins. Every call is
 * appended as one line to "journal.txt" in the working directory:
 *   "<stem> <Entry> <details>"
 *
 * Settings (one "key=value" a line, numbers in C notation):
 *   id       address word                    load      result of "Load"
 *   video audio alarm ptz serial log pos analytic    kind words
 *   close    close-order key                 worker reader writeflag   request bytes
 *   keep     result of "OnEvent" / "Write" / IOCTL 2 (the block is released at Close)
 *   wait     lent thread calls last until "Close"
 *   closelog post a level-50 log record while closing
 *   caps     journal the calling thread's effective capabilities at Load and Open
 *   media    at Open, post this many live video frames and audio blocks (kind
 *            word exactly 1 and 2) and one video frame with the variant bit,
 *            journaling each result: "Posted video 0"
 *   protect  at Open, protect the text "secret of <stem>" and store the blob in
 *            "<stem>.blob": "Protected <result> len=<blob length>"
 *   unprotect at Open, unprotect the blob in "input.blob":
 *            "Unprotected <result> text=<text>"
 *   delta    at Open, post twice a configuration delta setting its own log
 *            level to this value
 *   dumpconfig write the payload of each configuration event received to
 *            "<stem>.config.<n>", n counting from 1
 * Searches (the variant with PROBE_EXPORT_ONSEARCH answers through "OnSearch",
 * every variant through "Read" with a request):
 *   search   on each alarm that is not stored data, post a search request with
 *            this destination word (requester and identity) and "find" as data
 *   release  on each event of this kind that is not stored data, decref every kept block
 *   results  answer a search with this many stored alarm results "r<n> <stem>"
 *            to the requester, ending at the first one refused
 *   query    after each result, ask whether the search was cancelled; end if so
 *   gate     before answering, wait for "<stem>.go" in the working directory
 *            (or "Close", or 20 s)
 *   nested   post a search request from inside the search call first
 *   searchend  the requests it posts ask for the end of the search
 *            (DVR_FLAG_SEARCH_END); an end it receives is journaled as
 *            "End id=<identity> providers=<param>", not as a result
 * Stored events received are journaled as "Result id=<identity> ...".
 *   ipcsize ipccount   at Open, post ipccount (default 1) packets for the daemon,
 *            packet k of ipcsize + k bytes (see postPacket); journals each result
 *   ipcecho  post every daemon packet it receives back unchanged
 *   ipcclose post one 16-byte packet while closing
 *   loadwait milliseconds "Load" takes: the I/O thread meanwhile takes what the daemon sent first
 *   openwait milliseconds "Open" takes, after it journaled "Open"
 * Misbehaviour (a file "<stem>.release" in the working directory ends a hold):
 *   ret      what every entry point returns but "Load" ("load") and "OnEvent" ("keep")
 *   postall  on its first <n> calls, each entry point posts an alarm, a level-50
 *            log record, a 16-byte daemon packet and a log query from inside the
 *            call: "<Entry> posted alarm=<r> log=<r> ipc=<r> query=<r>"
 *   linger   pin the library at "Load" and, from "Unload" on, post from a thread
 *            it leaves running, until released or the process ends; "Unload"
 *            returns after the first round: "Late alarm=<r> log=<r> cancel=<r>
 *            ipc=<r>"; released, it journals one more round as "Late end ..."
 *   baddecref on each event ("OnEvent" or "Write"), post decrefs by bit: 1 the
 *            delivered pointer itself, kept or not, 2 that pointer + 8,
 *            4 a pointer the core never gave, 8 null, 16 the block's header
 *            (pointer - 16): "Decref <what> <r>"
 *   decreftwice  release every kept block twice at "Close"
 *   readhold the reader thread's "Read" holds on after "Close" until released
 *   ipchold  "OnIpcResult" holds until released: "OnIpcResult holding"
 *   closehold  "Close" holds until released: "Close holding"
 *   eventhold  "OnEvent" holds the dispatcher until released: "OnEvent holding"
 *   eventsleep  "OnEvent" sleeps this many milliseconds before it answers
 *   decrefsource  the source word of the decrefs it posts for kept blocks
 *            (default: its own address word)
 *   foreign  post the search results from a thread of its own, started and
 *            joined inside the search call
 *   crash    dereference null in probeCrash, called from: 1 "OnEvent", 2 "Open",
 *            3 the worker thread's "IOCTL" code 1, 4 "OnIpcResult"
 *   timer timed  a thread of its own, started at "Open" and joined at "Close",
 *            does after <timer> ms (unless closed first): timed=1 crash in
 *            probeCrash, timed=2 give every kept block back twice: "Timer <timed>"
 *   closeticker  from "Close" on, a thread it leaves running (the library
 *            pinned at "Load") posts a level-50 log record every <n> ms, the
 *            first <n> ms after "Close", until the process ends: "Close ticker"
 *   overflow "OnEvent" recurses in probeOverflow until the stack overflows
 *   frames   on each live H.264 video frame (details as <dvrcore/h264_frame.h>
 *            says), journal its media time against the wall clock read as it
 *            arrives, both in milliseconds since 1970, and its details:
 *            "Frame media=<ms> wall=<ms> size=<w>x<h> rate=<millifps> camera=<id> key=<0|1>"
 *   ticker   the worker thread posts an alarm "tick <n>" every <ticker> ms
 *            until "Close": "Tick <n> <r>"; with tickipc also a daemon packet
 *            whose header word is n: "Tick <n> <r> ipc=<r>"
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <dvrcore/h264_frame.h>
#include <dvrcore/plugin_api.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#ifndef PROBE_EXPORT_UNLOAD
#define PROBE_EXPORT_UNLOAD 1
#endif
#ifndef PROBE_EXPORT_CLOSE
#define PROBE_EXPORT_CLOSE 1
#endif
#ifndef PROBE_EXPORT_ONEVENT
#define PROBE_EXPORT_ONEVENT 1
#endif
#ifndef PROBE_EXPORT_IOCTL
#define PROBE_EXPORT_IOCTL 1
#endif
#ifndef PROBE_EXPORT_ONSEARCH
#define PROBE_EXPORT_ONSEARCH 0
#endif
#ifndef PROBE_EXPORT_ONIPCRESULT
#define PROBE_EXPORT_ONIPCRESULT 1
#endif
/* Exports its event entry under a misspelt name the core never looks up. */
#ifndef PROBE_EXPORT_MISSPELT
#define PROBE_EXPORT_MISSPELT 0
#endif

#define EXPORT __attribute__((visibility("default")))

static char stem[256] = "probe";
static PostEventFn post;
static uint64_t address;
static int32_t loadResult, keepResult, waitForClose, logWhileClosing, journalCaps, mediaPosts, protectAtOpen,
    unprotectAtOpen, deltaLevel = -1, dumpConfig;
static uint64_t searchFor, releaseKind;
static int32_t journalFrames;
static int32_t resultCount, queryCancel, gateSearch, nestedSearch;
static int32_t ipcSize, ipcCount = 1, ipcEcho, ipcWhileClosing, loadWaitMs, openWaitMs;
static int32_t eventSleepMs, foreignResults, decrefSourceSet, crashIn, overflowStack;
static uint64_t decrefSource;
static int32_t entryResult, postAll, linger, badDecref, decrefTwice, readHold, ipcHold, eventHold, tickerMs, tickIpc;
static int32_t closeHold, timerMs, timedAction, closeTickerMs;
static pthread_t timerThread;
static int timerStarted;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t closed = PTHREAD_COND_INITIALIZER;
static int isClosed;
static void* kept[1024];
static size_t keptCount;

static void postDecref(const char* what, void* data);
static void journal(const char* format, ...) __attribute__((format(printf, 1, 2)));

enum { CRASH_ONEVENT = 1, CRASH_OPEN, CRASH_WORKER, CRASH_ONIPCRESULT };

/* A crash report must point here: a frame in this function, in this module. */
__attribute__((noinline)) static void probeCrash(void) {
  volatile int* volatile nowhere = NULL;
  *nowhere = 1;
}

__attribute__((noinline, unused)) static unsigned probeOverflow(unsigned depth) {
  volatile char frame[512];
  frame[0] = (char)depth;
  if (depth == 0xFFFFFFFFu) return 0; /* never: the stack ends first */
  return probeOverflow(depth + 1) + (unsigned)frame[0];
}

static void crashIf(int where) {
  if (crashIn == where) {
    journal("Crashing");
    probeCrash();
  }
}

/* searchend: read on its own from the settings file, after the others. */
static int32_t askForSearchEnd;

static void readSearchEndSetting(void) {
  char path[300];
  snprintf(path, sizeof path, "%s.cfg", stem);
  FILE* f = fopen(path, "r");
  if (!f) return;
  char key[64];
  long long value;
  while (fscanf(f, " %63[^=]=%lli", key, &value) == 2)
    if (!strcmp(key, "searchend")) askForSearchEnd = (int32_t)value;
  fclose(f);
}

static uint64_t searchEndFlag(void) { return askForSearchEnd ? DVR_FLAG_SEARCH_END : 0; }

/* Journals the end of a search; true when `e` is one. */
__attribute__((unused)) static int journalSearchEnd(const EventParms* e) {
  if (!dvr_is_search_end(e)) return 0;
  journal("End id=%x providers=%llu", (uint32_t)e->destination, (unsigned long long)e->param);
  return 1;
}

/* A zero-filled event from this plug-in with the header, kind and flags set. */
static EventParms newEvent(uint64_t kind, uint64_t flags) {
  EventParms e;
  memset(&e, 0, sizeof e);
  e.size = DVR_EVENT_SIZE;
  e.version = DVR_EVENT_VERSION;
  e.infoSize = DVR_EVENT_INFO_SIZE;
  e.infoVersion = DVR_EVENT_INFO_VERSION;
  e.kind = kind;
  e.flags = flags;
  e.source = address;
  return e;
}

static void journal(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void journal(const char* format, ...) {
  char line[512];
  int n = snprintf(line, sizeof line, "%s ", stem);
  va_list args;
  va_start(args, format);
  n += vsnprintf(line + n, sizeof line - (size_t)n - 1, format, args);
  va_end(args);
  if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
  line[n++] = '\n';
  int fd = open("journal.txt", O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    (void)!write(fd, line, (size_t)n);
    close(fd);
  }
}

static void readSettings(PluginDesc* desc) {
  Dl_info info;
  if (dladdr((void*)readSettings, &info) && info.dli_fname) {
    const char* name = strrchr(info.dli_fname, '/');
    snprintf(stem, sizeof stem, "%s", name ? name + 1 : info.dli_fname);
    char* dot = strstr(stem, ".so");
    if (dot) *dot = 0;
  }
  char path[300];
  snprintf(path, sizeof path, "%s.cfg", stem);
  FILE* f = fopen(path, "r");
  if (!f) return;
  char key[64];
  unsigned long long value;
  while (fscanf(f, " %63[^=]=%lli", key, (long long*)&value) == 2) {
    if (!strcmp(key, "id")) desc->address = value;
    else if (!strcmp(key, "video")) desc->videoWord = value;
    else if (!strcmp(key, "audio")) desc->audioWord = value;
    else if (!strcmp(key, "alarm")) desc->alarmWord = value;
    else if (!strcmp(key, "ptz")) desc->ptzWord = value;
    else if (!strcmp(key, "serial")) desc->serialWord = value;
    else if (!strcmp(key, "log")) desc->logWord = value;
    else if (!strcmp(key, "pos")) desc->posWord = value;
    else if (!strcmp(key, "analytic")) desc->analyticWord = value;
    else if (!strcmp(key, "close")) desc->closeOrder = value;
    else if (!strcmp(key, "worker")) desc->wantsWorkerThread = (uint8_t)value;
    else if (!strcmp(key, "reader")) desc->wantsReader = (uint8_t)value;
    else if (!strcmp(key, "writeflag")) desc->writeDelivery = (uint8_t)value;
    else if (!strcmp(key, "load")) loadResult = (int32_t)value;
    else if (!strcmp(key, "keep")) keepResult = (int32_t)value;
    else if (!strcmp(key, "wait")) waitForClose = (int32_t)value;
    else if (!strcmp(key, "closelog")) logWhileClosing = (int32_t)value;
    else if (!strcmp(key, "caps")) journalCaps = (int32_t)value;
    else if (!strcmp(key, "media")) mediaPosts = (int32_t)value;
    else if (!strcmp(key, "protect")) protectAtOpen = (int32_t)value;
    else if (!strcmp(key, "unprotect")) unprotectAtOpen = (int32_t)value;
    else if (!strcmp(key, "delta")) deltaLevel = (int32_t)value;
    else if (!strcmp(key, "dumpconfig")) dumpConfig = (int32_t)value;
    else if (!strcmp(key, "search")) searchFor = value;
    else if (!strcmp(key, "frames")) journalFrames = (int32_t)value;
    else if (!strcmp(key, "release")) releaseKind = value;
    else if (!strcmp(key, "results")) resultCount = (int32_t)value;
    else if (!strcmp(key, "query")) queryCancel = (int32_t)value;
    else if (!strcmp(key, "gate")) gateSearch = (int32_t)value;
    else if (!strcmp(key, "nested")) nestedSearch = (int32_t)value;
    else if (!strcmp(key, "ipcsize")) ipcSize = (int32_t)value;
    else if (!strcmp(key, "ipccount")) ipcCount = (int32_t)value;
    else if (!strcmp(key, "ipcecho")) ipcEcho = (int32_t)value;
    else if (!strcmp(key, "ipcclose")) ipcWhileClosing = (int32_t)value;
    else if (!strcmp(key, "loadwait")) loadWaitMs = (int32_t)value;
    else if (!strcmp(key, "openwait")) openWaitMs = (int32_t)value;
    else if (!strcmp(key, "ret")) entryResult = (int32_t)value;
    else if (!strcmp(key, "postall")) postAll = (int32_t)value;
    else if (!strcmp(key, "linger")) linger = (int32_t)value;
    else if (!strcmp(key, "baddecref")) badDecref = (int32_t)value;
    else if (!strcmp(key, "decreftwice")) decrefTwice = (int32_t)value;
    else if (!strcmp(key, "readhold")) readHold = (int32_t)value;
    else if (!strcmp(key, "ipchold")) ipcHold = (int32_t)value;
    else if (!strcmp(key, "eventhold")) eventHold = (int32_t)value;
    else if (!strcmp(key, "ticker")) tickerMs = (int32_t)value;
    else if (!strcmp(key, "eventsleep")) eventSleepMs = (int32_t)value;
    else if (!strcmp(key, "foreign")) foreignResults = (int32_t)value;
    else if (!strcmp(key, "crash")) crashIn = (int32_t)value;
    else if (!strcmp(key, "overflow")) overflowStack = (int32_t)value;
    else if (!strcmp(key, "decrefsource")) {
      decrefSource = value;
      decrefSourceSet = 1;
    }
    else if (!strcmp(key, "tickipc")) tickIpc = (int32_t)value;
    else if (!strcmp(key, "closehold")) closeHold = (int32_t)value;
    else if (!strcmp(key, "timer")) timerMs = (int32_t)value;
    else if (!strcmp(key, "timed")) timedAction = (int32_t)value;
    else if (!strcmp(key, "closeticker")) closeTickerMs = (int32_t)value;
  }
  fclose(f);
}

static void journalCapabilities(const char* when) {
  if (!journalCaps) return;
  FILE* f = fopen("/proc/thread-self/status", "r");
  char line[256];
  while (f && fgets(line, sizeof line, f))
    if (!strncmp(line, "CapEff:", 7)) {
      line[strcspn(line, "\n")] = 0;
      journal("%s %s", when, line);
    }
  if (f) fclose(f);
}

/* Posts `length` bytes at `data` as a packet for the daemon; journals the answer. */
static void postIpc(const void* data, uint32_t length) {
  EventParms e = newEvent(DVR_KIND_IPC, 0);
  e.data = (void*)data;
  e.dataLength = length;
  journal("Posted ipc %llu", (unsigned long long)post(&e));
}

/* Packet k of `size` bytes: header {size, own address, type 0x100, k}, then
 * byte i = (i * 31 + k * 7) mod 256. The buffer is scribbled over once posted,
 * so a core that does not copy at once sends the wrong bytes. */
static void postPacket(uint32_t size, uint32_t k) {
  uint8_t* bytes = malloc(size);
  if (!bytes) return;
  uint32_t header[4] = {size, (uint32_t)address, 0x100, k};
  for (uint32_t i = 0; i < size; ++i) bytes[i] = (uint8_t)(i * 31 + k * 7);
  memcpy(bytes, header, size < sizeof header ? size : sizeof header);
  postIpc(bytes, size);
  memset(bytes, 0xEE, size);
  free(bytes);
}

static void waitUntilClosed(void) {
  pthread_mutex_lock(&lock);
  while (waitForClose && !isClosed) pthread_cond_wait(&closed, &lock);
  pthread_mutex_unlock(&lock);
}

static void releaseKeptTimes(int times);
static void releaseKept(void) { releaseKeptTimes(decrefTwice ? 2 : 1); }

static void releaseKeptTimes(int times) {
  pthread_mutex_lock(&lock);
  size_t n = keptCount;
  keptCount = 0;
  pthread_mutex_unlock(&lock);
  for (size_t i = 0; i < n; ++i) {
    EventParms e = newEvent(DVR_KIND_DECREF, 0);
    if (decrefSourceSet) e.source = decrefSource;
    e.data = kept[i];
    post(&e);
    if (times > 1) postDecref("again", kept[i]);
  }
  if (releaseKind) journal("Released %zu", n);
}

/* Search traffic: source 0 unless the caller sets it, the given destination word. */
static EventParms searchEvent(uint64_t kind, uint64_t flags, uint64_t destination) {
  EventParms e = newEvent(kind, flags);
  e.source = 0;
  e.destination = destination;
  return e;
}

/* A request comes from a poster without an id: source 0. */
static void postSearchRequest(const char* what, uint64_t destination) {
  static char find[] = "find";
  EventParms e = searchEvent(DVR_KIND_ALARM, DVR_FLAG_TEXT_PAYLOAD | searchEndFlag(), destination);
  e.data = find;
  e.dataLength = sizeof find - 1;
  journal("%s %llx: %llu", what, (unsigned long long)destination, (unsigned long long)post(&e));
}

static int gateOpen(void) {
  char path[300];
  snprintf(path, sizeof path, "%s.go", stem);
  return access(path, F_OK) == 0;
}

struct Answer {
  uint64_t requester;
};

/* The results of one search call, each its own block. */
static void* postResults(void* arg) {
  const uint64_t requester = ((struct Answer*)arg)->requester;
  for (int i = 1; i <= resultCount; ++i) {
    char result[300];
    EventParms e = searchEvent(DVR_KIND_ALARM, DVR_FLAG_STORED | DVR_FLAG_TEXT_PAYLOAD, requester);
    e.source = address;
    e.data = result;
    e.dataLength = (uint32_t)snprintf(result, sizeof result, "r%d %s", i, stem);
    journal("Posting result %d", i);
    uint64_t posted = post(&e);
    journal("Posted result %d: %llu", i, (unsigned long long)posted);
    if (posted != 0) break;
    if (queryCancel) {
      EventParms q = searchEvent(DVR_KIND_CANCEL, DVR_FLAG_QUERY, requester);
      q.source = address;
      uint64_t answer = post(&q);
      journal("Query %llu", (unsigned long long)answer);
      if (answer != 0) break;
    }
  }
  return NULL;
}

/* One search call: the results go to `requester`. */
static void answerSearch(uint64_t kind, uint64_t requester, const void* data, uint32_t length) {
  char text[33] = "";
  if (data) {
    size_t n = length < 32 ? length : 32;
    memcpy(text, data, n);
    text[n] = 0;
  }
  journal("Search kind=%llx id=%x len=%u data=%s", (unsigned long long)kind, (uint32_t)requester, length, text);
  if (nestedSearch) postSearchRequest("Nested", address | 0x99);
  for (int i = 0; gateSearch && i < 10000 && !gateOpen(); ++i) {
    pthread_mutex_lock(&lock);
    int done = isClosed;
    pthread_mutex_unlock(&lock);
    if (done) break;
    usleep(2000);
  }
  struct Answer answer = {requester};
  if (foreignResults) {
    pthread_t other;
    if (pthread_create(&other, NULL, postResults, &answer) == 0) pthread_join(other, NULL);
  } else {
    postResults(&answer);
  }
  journal("Search end");
}

/* Remembers `data` for a decref at "Close" when the core reads the delivery's
 * answer as "kept"; returns the configured answer. */
static int32_t keep(void* data, int isKept) {
  if (isKept && data) {
    pthread_mutex_lock(&lock);
    if (keptCount < sizeof kept / sizeof kept[0]) kept[keptCount++] = data;
    pthread_mutex_unlock(&lock);
  }
  return keepResult;
}

static int released(void) {
  char path[300];
  snprintf(path, sizeof path, "%s.release", stem);
  return access(path, F_OK) == 0;
}

static void holdUntilReleased(void) {
  while (!released()) usleep(2000);
}

enum { IN_LOAD, IN_UNLOAD, IN_OPEN, IN_CLOSE, IN_ONEVENT, IN_ONSEARCH, IN_WRITE, IN_IOCTL, IN_ONIPCRESULT, IN_READ,
       IN_COUNT };
static int32_t callsOf[IN_COUNT];

/* postall: an alarm, a log record, a daemon packet and a log query, posted
 * from inside the entry point `name` on its first postAll calls. */
static void postFromInside(int entry, const char* name) {
  if (__atomic_fetch_add(&callsOf[entry], 1, __ATOMIC_RELAXED) >= postAll) return;
  static const char alarmText[] = "<alarm/>";
  EventParms a = newEvent(DVR_KIND_ALARM, DVR_FLAG_LIVE | DVR_FLAG_XML_PAYLOAD);
  a.data = (void*)alarmText;
  a.dataLength = sizeof alarmText - 1;
  const uint64_t alarmResult = post(&a);
  char text[64];
  EventParms l = newEvent(DVR_KIND_LOG, DVR_FLAG_LIVE | DVR_FLAG_TEXT_PAYLOAD);
  l.param = 50;
  l.data = text;
  l.dataLength = (uint32_t)snprintf(text, sizeof text, "hello from %s", name);
  const uint64_t logResult = post(&l);
  uint32_t packet[4] = {16, (uint32_t)address, 0x100, (uint32_t)entry};
  EventParms i = newEvent(DVR_KIND_IPC, 0);
  i.data = packet;
  i.dataLength = sizeof packet;
  const uint64_t ipcResult = post(&i);
  EventParms q = newEvent(DVR_KIND_LOG, DVR_FLAG_QUERY);
  const uint64_t queryResult = post(&q);
  journal("%s posted alarm=%llu log=%llu ipc=%llu query=%llu", name, (unsigned long long)alarmResult,
          (unsigned long long)logResult, (unsigned long long)ipcResult, (unsigned long long)queryResult);
}

#if PROBE_EXPORT_UNLOAD
static pthread_cond_t lateStarted = PTHREAD_COND_INITIALIZER;
static int isLate;

/* linger: posts with the kept post function after "Unload", until released. */
static void* postLate(void* unused) {
  (void)unused;
  static const char text[] = "late";
  for (unsigned long round = 1;; ++round) {
    const int last = released(); /* so the last answers all come after the release */
    EventParms a = newEvent(DVR_KIND_ALARM, DVR_FLAG_LIVE | DVR_FLAG_TEXT_PAYLOAD);
    a.data = (void*)text;
    a.dataLength = sizeof text - 1;
    const uint64_t alarmResult = post(&a);
    EventParms l = newEvent(DVR_KIND_LOG, DVR_FLAG_LIVE | DVR_FLAG_TEXT_PAYLOAD);
    l.param = round % 100 == 1 ? 50 : 0; /* a line now and then, not a flood */
    l.data = (void*)text;
    l.dataLength = sizeof text - 1;
    const uint64_t logResult = post(&l);
    EventParms c = newEvent(DVR_KIND_CANCEL, DVR_FLAG_QUERY);
    c.destination = address | 1;
    const uint64_t cancelResult = post(&c);
    uint32_t packet[4] = {16, (uint32_t)address, 0x100, (uint32_t)round};
    EventParms i = newEvent(DVR_KIND_IPC, 0);
    i.data = packet;
    i.dataLength = sizeof packet;
    const uint64_t ipcResult = post(&i);
    if (round == 1) {
      journal("Late alarm=%llu log=%llu cancel=%llu ipc=%llu", (unsigned long long)alarmResult,
              (unsigned long long)logResult, (unsigned long long)cancelResult, (unsigned long long)ipcResult);
      pthread_mutex_lock(&lock);
      isLate = 1;
      pthread_cond_broadcast(&lateStarted);
      pthread_mutex_unlock(&lock);
    }
    if (last) {
      journal("Late end alarm=%llu log=%llu cancel=%llu ipc=%llu", (unsigned long long)alarmResult,
              (unsigned long long)logResult, (unsigned long long)cancelResult, (unsigned long long)ipcResult);
      return NULL;
    }
    usleep(200);
  }
}
#endif

static void postDecref(const char* what, void* data) {
  EventParms e = newEvent(DVR_KIND_DECREF, 0);
  e.data = data;
  journal("Decref %s %llu", what, (unsigned long long)post(&e));
}

/* baddecref: releases nobody gave it, by bit (see the settings). */
static void postBadDecrefs(void* data) {
  static char foreign[64];
  if (badDecref & 1) postDecref("delivered", data);
  if (badDecref & 2) postDecref("middle", (char*)data + 8);
  if (badDecref & 4) postDecref("foreign", foreign);
  if (badDecref & 8) postDecref("null", NULL);
  if (badDecref & 16) postDecref("header", (char*)data - 16);
}

#if PROBE_EXPORT_IOCTL
/* ticker: the worker thread's traffic until "Close". */
static void tick(void) {
  for (uint32_t n = 1;; ++n) {
    pthread_mutex_lock(&lock);
    int done = isClosed;
    pthread_mutex_unlock(&lock);
    if (done) return;
    char text[32];
    EventParms a = newEvent(DVR_KIND_ALARM, DVR_FLAG_LIVE | DVR_FLAG_TEXT_PAYLOAD);
    a.data = text;
    a.dataLength = (uint32_t)snprintf(text, sizeof text, "tick %u", n);
    const uint64_t alarmResult = post(&a);
    if (tickIpc) {
      uint32_t packet[4] = {16, (uint32_t)address, 0x100, n};
      EventParms i = newEvent(DVR_KIND_IPC, 0);
      i.data = packet;
      i.dataLength = sizeof packet;
      const uint64_t ipcResult = post(&i);
      journal("Tick %u %llu ipc=%llu", n, (unsigned long long)alarmResult, (unsigned long long)ipcResult);
    } else {
      journal("Tick %u %llu", n, (unsigned long long)alarmResult);
    }
    usleep((useconds_t)tickerMs * 1000u);
  }
}
#endif

EXPORT int32_t Load(const LoadParms* parms, PluginDesc* desc) {
  readSettings(desc);
  readSearchEndSetting();
  post = parms->postEvent;
  address = desc->address;
  journal("Load size=%u version=%u idlen=%u", parms->size, parms->version, parms->machineIdLength);
  journalCapabilities("Load");
  if (loadWaitMs > 0) usleep((useconds_t)loadWaitMs * 1000u);
  if (linger || closeTickerMs) {
    /* The thread it leaves behind runs this library's code after "Unload". */
    Dl_info self;
    if (dladdr((void*)Load, &self) && self.dli_fname)
      (void)dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
  postFromInside(IN_LOAD, "Load");
  return loadResult;
}

#if PROBE_EXPORT_UNLOAD
EXPORT int32_t Unload(const UnloadParms* parms, UnloadResult* result) {
  (void)parms;
  (void)result;
  journal("Unload");
  postFromInside(IN_UNLOAD, "Unload");
  if (linger) {
    pthread_t late;
    if (pthread_create(&late, NULL, postLate, NULL) == 0) {
      pthread_detach(late);
      /* Its first posts are journaled before "Unload" returns; the rest race the shutdown. */
      pthread_mutex_lock(&lock);
      while (!isLate) pthread_cond_wait(&lateStarted, &lock);
      pthread_mutex_unlock(&lock);
    }
  }
  return entryResult;
}
#endif

static void postMedia(const char* name, uint64_t kind) {
  static const char frame[100] = "frame";
  EventParms e = newEvent(kind, DVR_FLAG_LIVE);
  e.data = (void*)frame;
  e.dataLength = sizeof frame;
  journal("Posted %s %llu", name, (unsigned long long)post(&e));
}

/* One protection request on `buffer` (capacity bytes, `valid` of them used). */
static int32_t crypto(uint64_t operation, char* buffer, uint32_t capacity, uint64_t* valid) {
  EventParms e = newEvent(DVR_KIND_CRYPTO, operation);
  e.data = buffer;
  e.dataLength = capacity;
  e.param = *valid;
  int32_t result = (int32_t)(uint32_t)post(&e);
  *valid = e.param;
  return result;
}

static void protectAndStore(void) {
  char buffer[256];
  uint64_t valid = (uint64_t)snprintf(buffer, sizeof buffer, "secret of %s", stem);
  int32_t result = crypto(DVR_CRYPTO_PROTECT, buffer, sizeof buffer, &valid);
  journal("Protected %d len=%llu", result, (unsigned long long)valid);
  char path[300];
  snprintf(path, sizeof path, "%s.blob", stem);
  FILE* f = fopen(path, "wb");
  if (f) {
    fwrite(buffer, 1, (size_t)valid, f);
    fclose(f);
  }
}

static void unprotectStored(void) {
  char buffer[256] = {0};
  FILE* f = fopen("input.blob", "rb");
  uint64_t valid = f ? fread(buffer, 1, sizeof buffer - 1, f) : 0;
  if (f) fclose(f);
  int32_t result = crypto(DVR_CRYPTO_UNPROTECT, buffer, sizeof buffer - 1, &valid);
  char text[64];
  size_t n = result == 0 && valid < sizeof text ? (size_t)valid : 0;
  for (size_t i = 0; i < n; ++i) text[i] = (buffer[i] >= 32 && buffer[i] < 127) ? buffer[i] : '?';
  text[n] = 0;
  journal("Unprotected %d text=%s", result, text);
}

static void postDelta(void) {
  char text[256];
  int n = snprintf(text, sizeof text,
                   "<?xml?><qDVR Delta=\"1\"><Modules><Module><Plugin ID=\"%d\" LogLevel=\"%d\"/></Module></Modules>"
                   "</qDVR>",
                   (int)(uint32_t)address, deltaLevel);
  EventParms e = newEvent(DVR_KIND_CONFIG, DVR_FLAG_LIVE | DVR_FLAG_XML_PAYLOAD);
  e.data = text;
  e.dataLength = (uint32_t)n;
  journal("Posted delta %llu", (unsigned long long)post(&e));
}

/* timer: waits <timer> ms, or until "Close", then does <timed>. */
static void* runTimer(void* unused) {
  (void)unused;
  for (int32_t waited = 0; waited < timerMs; waited += 10) {
    pthread_mutex_lock(&lock);
    const int done = isClosed;
    pthread_mutex_unlock(&lock);
    if (done) return NULL;
    usleep(10000);
  }
  journal("Timer %d", timedAction);
  if (timedAction == 1) probeCrash();
  if (timedAction == 2) releaseKeptTimes(2);
  return NULL;
}

#if PROBE_EXPORT_CLOSE
/* closeticker: posts until the process ends, "Unload" or not. */
static void* postAfterClose(void* unused) {
  (void)unused;
  static const char text[] = "still ticking";
  for (;;) {
    usleep((useconds_t)closeTickerMs * 1000u);
    EventParms l = newEvent(DVR_KIND_LOG, DVR_FLAG_LIVE | DVR_FLAG_TEXT_PAYLOAD);
    l.param = 50;
    l.data = (void*)text;
    l.dataLength = sizeof text - 1;
    post(&l);
  }
  return NULL;
}
#endif

EXPORT int32_t Open(const OpenParms* parms, OpenResult* result) {
  (void)parms;
  (void)result;
  journal("Open");
  journalCapabilities("Open");
  crashIf(CRASH_OPEN);
  if (openWaitMs > 0) usleep((useconds_t)openWaitMs * 1000u);
  for (int32_t i = 0; i < mediaPosts; ++i) {
    postMedia("video", DVR_KIND_VIDEO);
    postMedia("audio", DVR_KIND_AUDIO);
  }
  if (mediaPosts) postMedia("variant-video", DVR_KIND_VIDEO | DVR_KIND_VARIANT);
  if (protectAtOpen) protectAndStore();
  if (unprotectAtOpen) unprotectStored();
  if (deltaLevel >= 0) {
    postDelta();
    postDelta();
  }
  for (int32_t k = 0; ipcSize > 0 && k < ipcCount; ++k) postPacket((uint32_t)(ipcSize + k), (uint32_t)k);
  if (timerMs > 0) timerStarted = pthread_create(&timerThread, NULL, runTimer, NULL) == 0;
  postFromInside(IN_OPEN, "Open");
  return entryResult;
}

#if PROBE_EXPORT_CLOSE
EXPORT int32_t Close(const CloseParms* parms, CloseResult* result) {
  (void)parms;
  (void)result;
  journal("Close");
  if (closeHold && !released()) {
    journal("Close holding");
    holdUntilReleased();
  }
  if (ipcWhileClosing) postPacket(16, 0);
  if (logWhileClosing) {
    static const char text[] = "closing now";
    EventParms e = newEvent(DVR_KIND_LOG, DVR_FLAG_LIVE | DVR_FLAG_TEXT_PAYLOAD);
    e.param = 50;
    e.data = (void*)text;
    e.dataLength = sizeof text - 1;
    journal("Posted log %llu", (unsigned long long)post(&e));
  }
  pthread_mutex_lock(&lock);
  isClosed = 1;
  pthread_cond_broadcast(&closed);
  pthread_mutex_unlock(&lock);
  if (timerStarted) pthread_join(timerThread, NULL);
  timerStarted = 0;
  releaseKept();
  if (closeTickerMs > 0) {
    pthread_t ticker;
    if (pthread_create(&ticker, NULL, postAfterClose, NULL) == 0) {
      pthread_detach(ticker);
      journal("Close ticker");
    }
  }
  postFromInside(IN_CLOSE, "Close");
  return entryResult;
}
#endif

#if PROBE_EXPORT_ONEVENT
/* The "frames" setting: a live H.264 frame's media time against the wall clock at its arrival. */
static void journalFrame(const EventParms* e) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  H264FrameInfo info;
  if (!journalFrames || (uint32_t)e->kind != DVR_KIND_VIDEO || !(e->flags & DVR_FLAG_LIVE) ||
      !h264_get_info(e->details, &info))
    return;
  journal("Frame media=%llu wall=%llu size=%ux%u rate=%u camera=%u key=%d",
          (unsigned long long)e->timeSeconds * 1000ull + e->timeMillis,
          (unsigned long long)now.tv_sec * 1000ull + (unsigned long long)now.tv_nsec / 1000000ull, info.width,
          info.height, info.millifps, info.cameraId, e->frameFlags == 1);
}

EXPORT int32_t OnEvent(EventParms* e) {
  journalFrame(e);
  char text[33] = "";
  if (e->data && (e->flags & (DVR_FLAG_TEXT_PAYLOAD | DVR_FLAG_XML_PAYLOAD))) {
    size_t n = e->dataLength < 32 ? e->dataLength : 32;
    memcpy(text, e->data, n);
    text[n] = 0;
    for (size_t i = 0; i < n; ++i)
      if (text[i] == '\n' || text[i] == '\r') text[i] = ' ';
  }
  journal("OnEvent kind=%llx src=%llx len=%u data=%s", (unsigned long long)e->kind,
          (unsigned long long)e->source, e->dataLength, text);
  if (eventSleepMs > 0) usleep((useconds_t)eventSleepMs * 1000u);
  crashIf(CRASH_ONEVENT);
  if (overflowStack) journal("Overflow %u", probeOverflow(0));
  if (eventHold && !released()) {
    journal("OnEvent holding");
    holdUntilReleased();
  }
  if (journalSearchEnd(e)) return 0;
  if (dumpConfig && e->kind == DVR_KIND_CONFIG && e->data) {
    static int configCount; /* deliveries come from one thread at a time */
    char path[300];
    snprintf(path, sizeof path, "%s.config.%d", stem, ++configCount);
    FILE* f = fopen(path, "wb");
    if (f) {
      fwrite(e->data, 1, e->dataLength, f);
      fclose(f);
    }
  }
  if (e->flags & DVR_FLAG_STORED) {
    journal("Result id=%x data=%s", (uint32_t)e->destination, text);
  } else {
    if (searchFor && (uint32_t)e->kind == DVR_KIND_ALARM) postSearchRequest("Requested", searchFor);
    if (releaseKind && e->kind == releaseKind) releaseKept();
  }
  if (badDecref && e->data) postBadDecrefs(e->data);
  postFromInside(IN_ONEVENT, "OnEvent");
  return keep(e->data, (keepResult & 0xFF) != 0);
}
#endif

#if PROBE_EXPORT_MISSPELT
EXPORT int32_t onEvent(EventParms* e) {
  (void)e;
  return 0;
}
#endif

#if PROBE_EXPORT_ONSEARCH
EXPORT int32_t OnSearch(EventParms* request) {
  answerSearch(request->kind, request->destination, request->data, request->dataLength);
  postFromInside(IN_ONSEARCH, "OnSearch");
  return entryResult;
}
#endif

EXPORT int32_t Write(const WriteParms* parms, WriteResult* result) {
  EventParms e;
  memcpy((char*)&e + 16, parms->event, sizeof parms->event);
  journal("Write size=%u kind=%llx len=%u", parms->size, (unsigned long long)e.kind, parms->dataLength);
  if (badDecref && e.data) postBadDecrefs(e.data);
  result->result = (uint32_t)keep(e.data, keepResult != 0);
  postFromInside(IN_WRITE, "Write");
  return entryResult;
}

#if PROBE_EXPORT_IOCTL
EXPORT int32_t IOCTL(const IoctlParms* parms, IoctlResult* result) {
  journal("IOCTL %u start len=%u", parms->code, parms->dataLength);
  if (parms->code == DVR_IOCTL_IPC_RESULT && ipcEcho) postIpc(parms->data, parms->dataLength);
  postFromInside(IN_IOCTL, "IOCTL");
  if (parms->code == DVR_IOCTL_WORKER_THREAD) {
    crashIf(CRASH_WORKER);
    if (tickerMs > 0) tick();
    else waitUntilClosed();
  }
  if (parms->code == DVR_IOCTL_CONFIG_EVENT) result->result = (uint32_t)keep(parms->data, keepResult != 0);
  journal("IOCTL %u end", parms->code);
  return entryResult;
}
#endif

#if PROBE_EXPORT_ONIPCRESULT
EXPORT int32_t OnIpcResult(const void* packet, uint32_t length) {
  journal("OnIpcResult len=%u", length);
  crashIf(CRASH_ONIPCRESULT);
  if (ipcEcho) postIpc(packet, length);
  postFromInside(IN_ONIPCRESULT, "OnIpcResult");
  if (ipcHold && !released()) {
    journal("OnIpcResult holding");
    holdUntilReleased();
  }
  return entryResult;
}
#endif

EXPORT int32_t Read(const ReadParms* parms, void* unused) {
  journal("Read start mode=%u requester=%llx second=%s", parms->mode, (unsigned long long)parms->requester,
          unused ? "set" : "null");
  postFromInside(IN_READ, "Read");
  if (!parms->requestData) {
    waitUntilClosed();
    if (readHold) {
      journal("Read holding");
      holdUntilReleased();
    }
  } else {
    answerSearch(DVR_KIND_ALARM, parms->requester, parms->requestData, parms->requestLength);
  }
  journal("Read end");
  return entryResult;
}

/* Threads and libraries of its own, fixed at build time by a definition.
 *
 * PROBE_STRAY=1: from its load on, a thread of its own ("probe stray", started
 * from this library) waits in this library's code for a file in the working
 * directory:
 *   <stem>.overflow  it recurses in probeOverflow until its stack overflows
 *   <stem>.abort     it calls abort()
 * When the library is closed it spins in strayLoop, so it crashes as soon as
 * the library's code is unmapped: a plug-in that leaves a thread running
 * after "Unload".
 *
 * PROBE_LIBRARIES=1: at its load it opens every file in the folder
 * "<stem>.libs" of the working directory and keeps it open, as a plug-in
 * linked against many libraries brings them all in. */
#if defined(PROBE_STRAY) || defined(PROBE_LIBRARIES)
#include <dirent.h>

/* The library's own file name without ".so", known before "Load". */
static void ownStem(char* out, size_t capacity) {
  Dl_info info;
  snprintf(out, capacity, "probe");
  if (dladdr((void*)ownStem, &info) && info.dli_fname) {
    const char* name = strrchr(info.dli_fname, '/');
    snprintf(out, capacity, "%s", name ? name + 1 : info.dli_fname);
    char* dot = strstr(out, ".so");
    if (dot) *dot = 0;
  }
}
#endif

#ifdef PROBE_STRAY
static char strayStem[256];
static int strayStarted, strayClosing, straySpinning;

static int strayTrigger(const char* what) {
  char path[300];
  snprintf(path, sizeof path, "%s.%s", strayStem, what);
  return access(path, F_OK) == 0;
}

__attribute__((noinline)) static void strayLoop(void) {
  __atomic_store_n(&straySpinning, 1, __ATOMIC_RELEASE);
  for (;;) __asm__ volatile("" ::: "memory");
}

static void* strayThread(void* unused) {
  (void)unused;
  pthread_setname_np(pthread_self(), "probe stray");
  while (!__atomic_load_n(&strayClosing, __ATOMIC_ACQUIRE)) {
    if (strayTrigger("overflow")) journal("Overflow %u", probeOverflow(0));
    if (strayTrigger("abort")) abort();
    usleep(2000);
  }
  strayLoop();
  return NULL;
}

__attribute__((constructor)) static void strayStart(void) {
  ownStem(strayStem, sizeof strayStem);
  pthread_t thread;
  strayStarted = pthread_create(&thread, NULL, strayThread, NULL) == 0;
  if (strayStarted) pthread_detach(thread);
}

/* Runs inside dlclose, before the library is unmapped: the thread is in
 * strayLoop when its code goes (however late a busy machine runs it). */
__attribute__((destructor)) static void strayClose(void) {
  __atomic_store_n(&strayClosing, 1, __ATOMIC_RELEASE);
  for (int i = 0; i < 150000 && strayStarted && !__atomic_load_n(&straySpinning, __ATOMIC_ACQUIRE); ++i) usleep(200);
}
#endif

#ifdef PROBE_LIBRARIES
__attribute__((constructor)) static void openLibraries(void) {
  char folder[300];
  ownStem(folder, sizeof folder - 8);
  strcat(folder, ".libs");
  DIR* dir = opendir(folder);
  if (!dir) return;
  for (struct dirent* entry; (entry = readdir(dir)) != NULL;) {
    if (entry->d_name[0] == '.') continue;
    char path[600];
    snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
    if (!dlopen(path, RTLD_NOW | RTLD_LOCAL)) journal("Library %s: %s", entry->d_name, dlerror());
  }
  closedir(dir);
}
#endif
