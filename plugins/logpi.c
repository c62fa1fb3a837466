/* LogPI: the log plug-in. Built only against the SDK header.
 *
 * The core loads it before every other plug-in and hands it every log record:
 * through the dispatcher while the core runs, and directly on the logging
 * thread once a stop was requested. It keeps the records in "LogPI.log" in the
 * working directory, one line per record:
 *   "2026-12-15 03:04:05.678 L50 core disk almost full"
 *   (local date and time, level, producer log id in hex or "core", text)
 * When the file would grow past LOGPI_MAX_BYTES it is renamed to "LogPI.log.1"
 * (older files shift up to "LogPI.log.<LOGPI_KEEP>", the oldest is dropped), so
 * the records never take more than (LOGPI_KEEP + 1) * LOGPI_MAX_BYTES.
 *
 * Threads: OnEvent can be called on the dispatcher thread and on any logging
 * thread at once, so the file is written under one mutex, one write per line.
 */
#include <dvrcore/plugin_util.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifndef LOGPI_MAX_BYTES
#define LOGPI_MAX_BYTES (1024 * 1024)
#endif
#ifndef LOGPI_KEEP
#define LOGPI_KEEP 3
#endif
#define LOGPI_FILE "LogPI.log"
#define LOGPI_ID 0x00050000ull
/* One line: time, level, producer, and at most this much text. */
#define LOGPI_MAX_TEXT 1024

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int fd = -1;
static off_t fileSize;

static void openFile(void) {
  fd = open(LOGPI_FILE, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  struct stat st;
  fileSize = (fd >= 0 && fstat(fd, &st) == 0) ? st.st_size : 0;
}

static void rotate(void) {
  char from[32], to[32];
  if (fd >= 0) close(fd);
  for (int i = LOGPI_KEEP; i >= 1; --i) {
    snprintf(to, sizeof to, LOGPI_FILE ".%d", i);
    if (i == 1)
      snprintf(from, sizeof from, LOGPI_FILE);
    else
      snprintf(from, sizeof from, LOGPI_FILE ".%d", i - 1);
    rename(from, to); /* a missing older file is fine */
  }
  openFile();
}

static void writeRecord(const EventParms* e) {
  const char* text = (const char*)e->data;
  size_t length = e->dataLength;
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '\0')) --length;
  if (length == 0) return;
  if (length > LOGPI_MAX_TEXT) length = LOGPI_MAX_TEXT;

  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  const int32_t level = e->kind == DVR_KIND_LOG ? (int32_t)(uint32_t)e->param : 0;
  char producer[8];
  if (e->source == DVR_ADDRESS_CORE)
    snprintf(producer, sizeof producer, "core");
  else
    snprintf(producer, sizeof producer, "%02x", (unsigned)dvr_log_id_of(e->source));

  char line[LOGPI_MAX_TEXT + 64];
  int n = snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%03ld L%d %s ", local.tm_year + 1900,
                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                   now.tv_nsec / 1000000, level, producer);
  if (n < 0) return;
  /* Control characters would break the one-line-per-record layout. */
  for (size_t i = 0; i < length; ++i) line[n++] = (text[i] == '\n' || text[i] == '\r') ? ' ' : text[i];
  line[n++] = '\n';

  pthread_mutex_lock(&lock);
  if (fd < 0) openFile();
  if (fileSize > 0 && fileSize + n > LOGPI_MAX_BYTES) rotate();
  if (fd >= 0) {
    ssize_t written = write(fd, line, (size_t)n);
    if (written > 0) fileSize += written;
  }
  pthread_mutex_unlock(&lock);
}

DVR_EXPORT int32_t Load(const LoadParms* parms, PluginDesc* desc) {
  (void)parms;
  desc->address = LOGPI_ID;
  desc->logWord = DVR_RECEIVE_BIT;
  return 0;
}

DVR_EMPTY_ENTRY_POINT(Unload)

DVR_EXPORT int32_t Open(const OpenParms* parms, OpenResult* result) {
  (void)parms;
  (void)result;
  pthread_mutex_lock(&lock);
  if (fd < 0) openFile();
  pthread_mutex_unlock(&lock);
  return 0;
}

DVR_EMPTY_ENTRY_POINT(Close)

DVR_EXPORT int32_t OnEvent(EventParms* e) {
  /* Live text records only: stored records are search results for others. */
  if ((e->kind & 0xFFFFFFFFull & ~DVR_KIND_VARIANT) == DVR_KIND_LOG && (e->flags & DVR_FLAG_LIVE) &&
      (e->flags & DVR_FLAG_TEXT_PAYLOAD) && e->data != NULL)
    writeRecord(e);
  return 0; /* never keeps the block: the line is written before returning */
}
