/* camera: a test-pattern camera. An example plug-in, built only against the SDK header.
 *
 * From a thread of its own it posts live video frames at a fixed rate, and now
 * and then a watchdog beat. A frame's data is a 24-byte header followed by a
 * pattern that any receiver can check:
 *
 *   offset 0   u32  magic "TPF1" (0x31465054 little-endian)
 *   offset 4   u32  header size, 24
 *   offset 8   u64  frame number, counting from 0 since "Open"
 *   offset 16  u64  capture time, milliseconds since 1970 (also in the event's
 *                   timeSeconds / timeMillis)
 *   offset 24  ...  byte i of the frame = (frame number + i) & 0xFF
 *
 * Every keyInterval-th frame, the first included, is a key frame (frameFlags
 * frame type 1); the others carry frame type 2.
 *
 * Settings, read at "Open" from "camera.xml" in the working directory; every
 * attribute is optional, and a missing, damaged or out-of-range value keeps
 * its default:
 *   <camera fps="25" frameSize="4096" keyInterval="25" watchdogSeconds="5"/>
 *   fps 1..1000, frameSize 24..4194304 bytes, keyInterval 1..100000,
 *   watchdogSeconds 1..3600.
 *
 * At "Close" it writes "camera.summary" in the working directory:
 *   frames posted: N      (the core took them: result 0)
 *   frames dropped: N     (refused, or dropped while memory was short)
 *   watchdog beats: N
 *
 * Threads: Load, Open, Close and Unload run on the core's main thread. The
 * frame thread is the camera's own: started in "Open", stopped and joined in
 * "Close", so no camera code runs after "Close" returns. The post-event
 * function may be called from it at any time between "Load" and "Unload".
 * Ownership: the core copies a frame's data while the post call runs, so the
 * frame thread reuses one buffer for every frame and frees it when it ends.
 */
#include <dvrcore/plugin_util.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define CAMERA_ADDRESS 0x000A0000ull /* pluginId 0x0a */
#define FRAME_MAGIC 0x31465054u      /* "TPF1" */
#define FRAME_HEADER_SIZE 24u

typedef struct Settings {
  long fps, frameSize, keyInterval, watchdogSeconds;
} Settings;

static PostEventFn post; /* set in Load, valid until Unload returns */

/* Shared between the main thread (Open, Close) and the frame thread. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake; /* signalled by Close; waits use CLOCK_MONOTONIC */
static int stopping;        /* guarded by lock */
static pthread_t frameThread;
static int threadRunning; /* main thread only */
static Settings settings; /* written in Open before the thread starts, then read-only */
/* Written by the frame thread, read by Close after the join. */
static uint64_t framesPosted, framesDropped, beatsPosted;

/* ---- settings --------------------------------------------------------------
 * A tiny, bounded reader for one element of numeric attributes: it looks for
 * ` name="digits"` in the first 4 KiB of the file and accepts the value only
 * when it is a plain decimal number inside [low, high]. */
static void readNumber(const char* xml, const char* name, long low, long high, long* value) {
  char pattern[48];
  snprintf(pattern, sizeof pattern, " %s=\"", name);
  const char* at = strstr(xml, pattern);
  if (at == NULL) return;
  at += strlen(pattern);
  long number = 0;
  int digits = 0;
  for (; *at >= '0' && *at <= '9'; ++at, ++digits) {
    if (number > high) return; /* stops long before overflow */
    number = number * 10 + (*at - '0');
  }
  if (digits == 0 || *at != '"' || number < low || number > high) return;
  *value = number;
}

static void readSettings(Settings* s) {
  s->fps = 25;
  s->frameSize = 4096;
  s->keyInterval = 25;
  s->watchdogSeconds = 5;
  char xml[4096];
  size_t length = 0;
  int fd = open("camera.xml", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n;
    while (length < sizeof xml - 1 && (n = read(fd, xml + length, sizeof xml - 1 - length)) > 0) length += (size_t)n;
    close(fd);
  }
  xml[length] = 0; /* a NUL inside the file just ends the text early */
  readNumber(xml, "fps", 1, 1000, &s->fps);
  readNumber(xml, "frameSize", FRAME_HEADER_SIZE, 4 * 1024 * 1024, &s->frameSize);
  readNumber(xml, "keyInterval", 1, 100000, &s->keyInterval);
  readNumber(xml, "watchdogSeconds", 1, 3600, &s->watchdogSeconds);
}

/* ---- the frame thread ------------------------------------------------------ */

static void addNanos(struct timespec* t, long nanos) {
  t->tv_nsec += nanos;
  while (t->tv_nsec >= 1000000000L) {
    t->tv_nsec -= 1000000000L;
    ++t->tv_sec;
  }
}

static int before(const struct timespec* a, const struct timespec* b) {
  return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

static void postFrame(uint8_t* frame, uint64_t number) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t millis = (uint64_t)now.tv_sec * 1000u + (uint64_t)(now.tv_nsec / 1000000);
  dvr_put_le64(frame + 8, number);
  dvr_put_le64(frame + 16, millis);
  for (long i = FRAME_HEADER_SIZE; i < settings.frameSize; ++i) frame[i] = (uint8_t)(number + (uint64_t)i);

  EventParms e;
  dvr_event_from(&e, DVR_KIND_VIDEO, DVR_FLAG_LIVE, CAMERA_ADDRESS); /* the C spelling of the SDK's VideoEvt */
  e.data = frame;
  e.dataLength = (uint32_t)settings.frameSize;
  e.timeSeconds = millis / 1000u;
  e.timeMillis = (uint16_t)(millis % 1000u);
  e.frameFlags = number % (uint64_t)settings.keyInterval == 0 ? 1 : 2;
  /* 0: queued. 1: refused (the core is stopping). 5: dropped while memory is short. */
  if ((uint32_t)post(&e) == 0)
    ++framesPosted;
  else
    ++framesDropped;
}

static void postBeat(void) {
  EventParms e;
  /* WatchdogEvt: no flags, no data; it comes back to its source only */
  dvr_event_from(&e, DVR_KIND_WATCHDOG, 0, CAMERA_ADDRESS);
  if ((uint32_t)post(&e) == 0) ++beatsPosted;
}

static void* frameLoop(void* unused) {
  (void)unused;
  uint8_t* frame = malloc((size_t)settings.frameSize);
  if (frame == NULL) return NULL;
  dvr_put_le32(frame, FRAME_MAGIC);
  dvr_put_le32(frame + 4, FRAME_HEADER_SIZE);

  const long period = 1000000000L / settings.fps;
  struct timespec next, nextBeat;
  clock_gettime(CLOCK_MONOTONIC, &next);
  nextBeat = next;
  uint64_t number = 0;

  pthread_mutex_lock(&lock);
  while (!stopping) {
    pthread_mutex_unlock(&lock);
    postFrame(frame, number++);
    if (!before(&next, &nextBeat)) {
      postBeat();
      nextBeat.tv_sec += settings.watchdogSeconds;
    }
    addNanos(&next, period);
    pthread_mutex_lock(&lock);
    /* Deadlines follow the clock, not the time a post took, so the rate holds;
     * a slow post makes the next frames go out at once to catch up. */
    while (!stopping && pthread_cond_timedwait(&wake, &lock, &next) != ETIMEDOUT) {
    }
  }
  pthread_mutex_unlock(&lock);
  free(frame);
  return NULL;
}

static void writeSummary(void) {
  FILE* out = fopen("camera.summary", "w");
  if (out == NULL) return;
  fprintf(out, "frames posted: %llu\nframes dropped: %llu\nwatchdog beats: %llu\n",
          (unsigned long long)framesPosted, (unsigned long long)framesDropped, (unsigned long long)beatsPosted);
  fclose(out);
}

/* ---- entry points ------------------------------------------------------------ */

DVR_EXPORT int32_t Load(const LoadParms* parms, PluginDesc* desc) {
  post = parms->postEvent;
  desc->address = CAMERA_ADDRESS;
  /* No receive bits: the camera produces and receives nothing. */
  return 0;
}

DVR_EMPTY_ENTRY_POINT(Unload)

DVR_EXPORT int32_t Open(const OpenParms* parms, OpenResult* result) {
  (void)parms;
  (void)result;
  readSettings(&settings);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&wake, &attr);
  pthread_condattr_destroy(&attr);
  stopping = 0;
  threadRunning = pthread_create(&frameThread, NULL, frameLoop, NULL) == 0;
  return 0;
}

DVR_EXPORT int32_t Close(const CloseParms* parms, CloseResult* result) {
  (void)parms;
  (void)result;
  if (threadRunning) {
    pthread_mutex_lock(&lock);
    stopping = 1;
    pthread_cond_signal(&wake);
    pthread_mutex_unlock(&lock);
    pthread_join(frameThread, NULL);
    threadRunning = 0;
    pthread_cond_destroy(&wake);
  }
  writeSummary();
  return 0;
}
