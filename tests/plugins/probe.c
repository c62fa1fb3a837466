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
 *   ipcsize ipccount   at Open, post ipccount (default 1) packets for the daemon,
 *            packet k of ipcsize + k bytes (see postPacket); journals each result
 *   ipcecho  post every daemon packet it receives back unchanged
 *   ipcclose post one 16-byte packet while closing
 *   loadwait milliseconds "Load" takes: the I/O thread meanwhile takes what the daemon sent first
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <dvrcore/plugin_api.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
#ifndef PROBE_EXPORT_ONIPCRESULT
#define PROBE_EXPORT_ONIPCRESULT 1
#endif

#define EXPORT __attribute__((visibility("default")))

static char stem[256] = "probe";
static PostEventFn post;
static uint64_t address;
static int32_t loadResult, keepResult, waitForClose, logWhileClosing, journalCaps;
static int32_t ipcSize, ipcCount = 1, ipcEcho, ipcWhileClosing, loadWaitMs;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t closed = PTHREAD_COND_INITIALIZER;
static int isClosed;
static void* kept[1024];
static size_t keptCount;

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
    else if (!strcmp(key, "ipcsize")) ipcSize = (int32_t)value;
    else if (!strcmp(key, "ipccount")) ipcCount = (int32_t)value;
    else if (!strcmp(key, "ipcecho")) ipcEcho = (int32_t)value;
    else if (!strcmp(key, "ipcclose")) ipcWhileClosing = (int32_t)value;
    else if (!strcmp(key, "loadwait")) loadWaitMs = (int32_t)value;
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
  EventParms e;
  memset(&e, 0, sizeof e);
  e.size = DVR_EVENT_SIZE;
  e.version = DVR_EVENT_VERSION;
  e.kind = DVR_KIND_IPC;
  e.source = address;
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

static int32_t keep(void* data) {
  if ((keepResult & 0xFF) && data) {
    pthread_mutex_lock(&lock);
    if (keptCount < sizeof kept / sizeof kept[0]) kept[keptCount++] = data;
    pthread_mutex_unlock(&lock);
  }
  return keepResult;
}

EXPORT int32_t Load(const LoadParms* parms, PluginDesc* desc) {
  readSettings(desc);
  post = parms->postEvent;
  address = desc->address;
  journal("Load size=%u version=%u idlen=%u", parms->size, parms->version, parms->machineIdLength);
  journalCapabilities("Load");
  if (loadWaitMs > 0) usleep((useconds_t)loadWaitMs * 1000u);
  return loadResult;
}

#if PROBE_EXPORT_UNLOAD
EXPORT int32_t Unload(const UnloadParms* parms, UnloadResult* result) {
  (void)parms;
  (void)result;
  journal("Unload");
  return 0;
}
#endif

EXPORT int32_t Open(const OpenParms* parms, OpenResult* result) {
  (void)parms;
  (void)result;
  journal("Open");
  journalCapabilities("Open");
  for (int32_t k = 0; ipcSize > 0 && k < ipcCount; ++k) postPacket((uint32_t)(ipcSize + k), (uint32_t)k);
  return 0;
}

#if PROBE_EXPORT_CLOSE
EXPORT int32_t Close(const CloseParms* parms, CloseResult* result) {
  (void)parms;
  (void)result;
  journal("Close");
  if (ipcWhileClosing) postPacket(16, 0);
  if (logWhileClosing) {
    static const char text[] = "closing now";
    EventParms e;
    memset(&e, 0, sizeof e);
    e.size = DVR_EVENT_SIZE;
    e.version = DVR_EVENT_VERSION;
    e.kind = DVR_KIND_LOG;
    e.flags = DVR_FLAG_LIVE | DVR_FLAG_TEXT_PAYLOAD;
    e.source = address;
    e.param = 50;
    e.data = (void*)text;
    e.dataLength = sizeof text - 1;
    journal("Posted log %llu", (unsigned long long)post(&e));
  }
  pthread_mutex_lock(&lock);
  isClosed = 1;
  pthread_cond_broadcast(&closed);
  size_t n = keptCount;
  keptCount = 0;
  pthread_mutex_unlock(&lock);
  for (size_t i = 0; i < n; ++i) {
    EventParms e;
    memset(&e, 0, sizeof e);
    e.size = DVR_EVENT_SIZE;
    e.version = DVR_EVENT_VERSION;
    e.kind = DVR_KIND_DECREF;
    e.source = address;
    e.data = kept[i];
    post(&e);
  }
  return 0;
}
#endif

#if PROBE_EXPORT_ONEVENT
EXPORT int32_t OnEvent(EventParms* e) {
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
  return keep(e->data);
}
#endif

EXPORT int32_t Write(const WriteParms* parms, WriteResult* result) {
  EventParms e;
  memcpy((char*)&e + 16, parms->event, sizeof parms->event);
  journal("Write size=%u kind=%llx len=%u", parms->size, (unsigned long long)e.kind, parms->dataLength);
  result->result = (uint32_t)keep(e.data);
  return 0;
}

#if PROBE_EXPORT_IOCTL
EXPORT int32_t IOCTL(const IoctlParms* parms, IoctlResult* result) {
  journal("IOCTL %u start len=%u", parms->code, parms->dataLength);
  if (parms->code == DVR_IOCTL_IPC_RESULT && ipcEcho) postIpc(parms->data, parms->dataLength);
  if (parms->code == DVR_IOCTL_WORKER_THREAD) waitUntilClosed();
  if (parms->code == DVR_IOCTL_CONFIG_EVENT) result->result = (uint32_t)keep(parms->data);
  journal("IOCTL %u end", parms->code);
  return 0;
}
#endif

#if PROBE_EXPORT_ONIPCRESULT
EXPORT int32_t OnIpcResult(const void* packet, uint32_t length) {
  journal("OnIpcResult len=%u", length);
  if (ipcEcho) postIpc(packet, length);
  return 0;
}
#endif

EXPORT int32_t Read(const ReadParms* parms, void* unused) {
  journal("Read start mode=%u requester=%llx second=%s", parms->mode, (unsigned long long)parms->requester,
          unused ? "set" : "null");
  if (!parms->requestData) waitUntilClosed();
  journal("Read end");
  return 0;
}
