/* h264_feeder: a test plug-in that posts live H.264 video of several cameras
 * and then searches the recordings, built only against the SDK headers.
 *
 * Settings, read at "Load" from "<stem>.cfg" in the working directory (stem:
 * its file name without ".so"), one "key=value" a line:
 *   id        address word (default 0x00220000: pluginId 0x22)
 *   input     an Annex B H.264 file; its access units are posted in turn, from
 *             the first again after the last
 *   size      width x height put in the details (default 320x240)
 *   interval  media time between two frames of a camera, ms (default 40)
 *   start     media time of the first round, ms relative to the wall clock at
 *             "Open", may be negative (default 0)
 *   base      media time of the first round, ms since 1970: overrides start
 *   pace      wall time between rounds, ms (default 0: as the core takes them)
 *   pause     "<round> <ms>": wall time before that round, on top of the pace
 *   camera    "<id> <frames> <offset ms>", one line per camera (up to 128): in
 *             every round each camera that has frames left posts one, in the
 *             order of these lines, its frame i at start + offset + i * interval
 *   step      "<camera id> <frame> <ms>" (up to 32): from that frame on, the
 *             camera's media times are `ms` later (earlier when negative), on
 *             top of earlier steps: its camera's clock was stepped
 *   reason    "<camera id> <frame> <gap reason>" (up to 32): the details of
 *             that frame carry the gap reason, as after an outage
 *   wait      wall time from the last round to the first search, ms (default 0:
 *             at once), so that searches can find what other cameras record
 *   search    "<form> <camera id> <from> <to>", after the last round and the
 *             wait, one at a time, in order; from and to relative to the first
 *             round's media time; form "new" is the 32-byte request naming the camera,
 *             "old" the 24-byte one without it (the camera id is ignored),
 *             "reserved" the 32-byte one with its reserved word set,
 *             "timeline" the camera's timeline request ("VTLR")
 *   hold      keep each search result this long, ms, before giving it back
 *             (default 0: not kept), so a search lasts while frames still come
 *   together  1: post every search at once, then wait for all their ends
 *             (default 0: one at a time)
 * Everything is journaled to "journal.txt" in the working directory:
 *   "<stem> Start base=<ms>"                      at "Open": the first round's media time
 *   "<stem> Posted camera=<id> frames=<n> refused=<n>"   after the last round
 *   "<stem> Result search=<n> camera=<id> time=<ms> key=<0|1>"   each result
 *   "<stem> Timeline search=<n> <line>"           each line of a timeline result
 *   "<stem> End search=<n>"                       the search's end marker
 *   "<stem> Done"                                 every search ended (or timed out)
 * A thread of its own, started at "Open" and joined at "Close", does the
 * posting and the searches; results come to "OnEvent" on the dispatcher. It
 * begins once a watchdog beat it posts came back: the core dispatches only
 * after every plug-in's "Open", so the recorder is ready for the searches.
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

#define EXPORT __attribute__((visibility("default")))
enum { MOST_CAMERAS = 128, MOST_SEARCHES = 32, MOST_UNITS = 4096, MOST_MARKS = 32 };

typedef struct {
  uint32_t id, frames;
  int64_t offset;
} CameraPlan;
typedef struct {
  char form[16];
  uint32_t camera;
  int64_t from, to;
} SearchPlan;

static char stem[256] = "h264_feeder";
static PostEventFn post;
static uint64_t address = 0x00220000;
static char input[512];
static unsigned width = 320, height = 240;
static int64_t interval = 40, startOffset = 0, pace = 0, searchWait = 0, pauseRound = -1, pauseMillis = 0, hold = 0, together = 0;
static uint64_t fixedBase;
static CameraPlan cameras[MOST_CAMERAS];
static int cameraCount;
static SearchPlan searches[MOST_SEARCHES];
static int searchCount;
typedef struct {
  uint32_t camera, frame;
  int64_t value;
} Mark; /* a step or a gap reason at one frame of a camera */
static Mark steps[MOST_MARKS], reasons[MOST_MARKS];
static int stepCount, reasonCount;

static uint8_t* stream;  /* the input file */
static size_t units[MOST_UNITS + 1];  /* where each access unit begins, and the end */
static int unitCount;

static pthread_t thread;
static int threadStarted;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int stopping;
static int dispatching;  /* our beat came back */
static uint32_t ended;  /* search identities whose end marker came, as bits */
static int holding;     /* search results held for `hold`: "Close" waits for them */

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

static uint64_t wallMillis(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

static void readSettings(void) {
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
  char line[600];
  while (fgets(line, sizeof line, f)) {
    line[strcspn(line, "\n")] = 0;
    char* value = strchr(line, '=');
    if (!value) continue;
    *value++ = 0;
    if (!strcmp(line, "id")) address = strtoull(value, NULL, 0);
    else if (!strcmp(line, "input")) snprintf(input, sizeof input, "%s", value);
    else if (!strcmp(line, "size")) sscanf(value, "%ux%u", &width, &height);
    else if (!strcmp(line, "interval")) interval = strtoll(value, NULL, 0);
    else if (!strcmp(line, "start")) startOffset = strtoll(value, NULL, 0);
    else if (!strcmp(line, "base")) fixedBase = strtoull(value, NULL, 0);
    else if (!strcmp(line, "pace")) pace = strtoll(value, NULL, 0);
    else if (!strcmp(line, "wait")) searchWait = strtoll(value, NULL, 0);
    else if (!strcmp(line, "pause")) {
      long long round = -1, ms = 0;
      if (sscanf(value, "%lld %lld", &round, &ms) == 2) {
        pauseRound = round;
        pauseMillis = ms;
      }
    }
    else if (!strcmp(line, "hold")) hold = strtoll(value, NULL, 0);
    else if (!strcmp(line, "together")) together = strtoll(value, NULL, 0);
    else if (!strcmp(line, "camera") && cameraCount < MOST_CAMERAS) {
      CameraPlan* c = &cameras[cameraCount];
      long long offset = 0;
      if (sscanf(value, "%u %u %lld", &c->id, &c->frames, &offset) >= 2) {
        c->offset = offset;
        ++cameraCount;
      }
    } else if ((!strcmp(line, "step") && stepCount < MOST_MARKS) ||
               (!strcmp(line, "reason") && reasonCount < MOST_MARKS)) {
      Mark* m = line[0] == 's' ? &steps[stepCount] : &reasons[reasonCount];
      long long v = 0;
      if (sscanf(value, "%u %u %lld", &m->camera, &m->frame, &v) == 3) {
        m->value = v;
        ++*(line[0] == 's' ? &stepCount : &reasonCount);
      }
    } else if (!strcmp(line, "search") && searchCount < MOST_SEARCHES) {
      SearchPlan* s = &searches[searchCount];
      long long from = 0, to = 0;
      if (sscanf(value, "%15s %u %lld %lld", s->form, &s->camera, &from, &to) == 4) {
        s->from = from;
        s->to = to;
        ++searchCount;
      }
    }
  }
  fclose(f);
}

static int nalType(size_t at) { return stream[at] & 0x1f; }

/* Splits the input into access units: a new one begins at a delimiter, at a
 * parameter set or SEI after a slice, and at a slice whose first macroblock
 * is 0 after a slice. */
static void readInput(void) {
  FILE* f = fopen(input, "rb");
  if (!f) return;
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  stream = size > 0 ? malloc((size_t)size) : NULL;
  const int whole = stream && fread(stream, 1, (size_t)size, f) == (size_t)size;
  fclose(f);
  if (!whole) {
    free(stream);
    stream = NULL;
    return;
  }
  int sliceSeen = 0;
  for (size_t i = 0; i + 3 < (size_t)size && unitCount < MOST_UNITS; ++i) {
    if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) continue;
    const size_t start = i > 0 && stream[i - 1] == 0 ? i - 1 : i;  /* a 4-byte start code */
    const int type = nalType(i + 3);
    const int slice = type == 1 || type == 5;
    const int firstSlice = slice && i + 4 < (size_t)size && (stream[i + 4] & 0x80);
    if (unitCount == 0 || (sliceSeen && (type == 9 || type == 7 || type == 8 || type == 6 || firstSlice))) {
      units[unitCount++] = start;
      sliceSeen = 0;
    }
    if (slice) sliceSeen = 1;
    i += 2;
  }
  units[unitCount] = (size_t)size;
}

static int isKey(int unit) {
  for (size_t i = units[unit]; i + 3 < units[unit + 1]; ++i)
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && nalType(i + 3) == 5) return 1;
  return 0;
}

static void postFrame(const CameraPlan* c, uint32_t index, uint64_t media, uint32_t* refused) {
  const int unit = (int)(index % (uint32_t)unitCount);
  EventParms e;
  dvr_event_from(&e, DVR_KIND_VIDEO, DVR_FLAG_LIVE, address);
  e.data = stream + units[unit];  /* copied by the core during the call */
  e.dataLength = (uint32_t)(units[unit + 1] - units[unit]);
  e.timeSeconds = media / 1000;
  e.timeMillis = (uint16_t)(media % 1000);
  const int key = isKey(unit);
  e.frameFlags = key ? 1 : 2;
  H264FrameInfo info = {(uint16_t)width, (uint16_t)height, c->id, (uint32_t)(1000000 / interval),
                        (uint64_t)index * (uint64_t)interval * 90u, 0};
  for (int r = 0; r < reasonCount; ++r)
    if (reasons[r].camera == c->id && reasons[r].frame == index) info.gapReason = (uint32_t)reasons[r].value;
  h264_put_info(e.details, &info);
  if ((uint32_t)post(&e) != DVR_POST_OK) ++*refused;
}

static void* run(void* base) {
  const uint64_t first = (uint64_t)(uintptr_t)base;
  uint32_t refused[MOST_CAMERAS] = {0};
  uint32_t most = 0;
  EventParms beat;
  dvr_event_from(&beat, DVR_KIND_WATCHDOG, DVR_FLAG_LIVE, address);
  post(&beat);
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 20;
  pthread_mutex_lock(&lock);
  while (!stopping && !dispatching)
    if (pthread_cond_timedwait(&changed, &lock, &until) != 0) break;
  pthread_mutex_unlock(&lock);
  for (int c = 0; c < cameraCount; ++c)
    if (cameras[c].frames > most) most = cameras[c].frames;
  for (uint32_t i = 0; i < most && unitCount > 0; ++i) {
    pthread_mutex_lock(&lock);
    const int stop = stopping;
    pthread_mutex_unlock(&lock);
    if (stop) break;
    if ((int64_t)i == pauseRound && pauseMillis > 0) {
      struct timespec pause = {pauseMillis / 1000, (pauseMillis % 1000) * 1000000};
      nanosleep(&pause, NULL);
    }
    for (int c = 0; c < cameraCount; ++c)
      if (i < cameras[c].frames) {
        int64_t stepped = 0;
        for (int s = 0; s < stepCount; ++s)
          if (steps[s].camera == cameras[c].id && steps[s].frame <= i) stepped += steps[s].value;
        postFrame(&cameras[c], i, (uint64_t)((int64_t)first + cameras[c].offset + (int64_t)i * interval + stepped),
                  &refused[c]);
      }
    if (pace > 0) {
      struct timespec pause = {pace / 1000, (pace % 1000) * 1000000};
      nanosleep(&pause, NULL);
    }
  }
  for (int c = 0; c < cameraCount; ++c)
    journal("Posted camera=%u frames=%u refused=%u", cameras[c].id, cameras[c].frames, refused[c]);
  if (searchWait > 0) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    const int64_t nanos = (int64_t)until.tv_nsec + searchWait % 1000 * 1000000;
    until.tv_sec += (time_t)(searchWait / 1000 + nanos / 1000000000);
    until.tv_nsec = (long)(nanos % 1000000000);
    pthread_mutex_lock(&lock);
    while (!stopping)
      if (pthread_cond_timedwait(&changed, &lock, &until) != 0) break;
    pthread_mutex_unlock(&lock);
  }
  for (int n = 0; n < searchCount; ++n) {
    const SearchPlan* s = &searches[n];
    const int old = !strcmp(s->form, "old");
    uint8_t request[32] = {0};
    dvr_put_le32(request, old ? 0x51525356u : !strcmp(s->form, "timeline") ? 0x524C5456u : 0x43525356u);
    dvr_put_le64(request + 8, (uint64_t)((int64_t)first + s->from));
    dvr_put_le64(request + 16, (uint64_t)((int64_t)first + s->to));
    dvr_put_le32(request + 24, s->camera);
    if (!strcmp(s->form, "reserved")) dvr_put_le32(request + 28, 1);
    const uint64_t destination = (address & 0x00FF0000u) | (uint64_t)(n + 1);
    dvr_post_search_request(post, destination, DVR_KIND_VIDEO, request, old ? 24 : 32);
    if (together && n + 1 < searchCount) continue;
    const uint32_t awaited = together ? (searchCount >= 32 ? ~0u : (1u << searchCount) - 1u) : 1u << n;
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 20;
    pthread_mutex_lock(&lock);
    while (!stopping && (ended & awaited) != awaited)
      if (pthread_cond_timedwait(&changed, &lock, &deadline) != 0) break;
    pthread_mutex_unlock(&lock);
  }
  journal("Done");
  return NULL;
}

EXPORT int32_t Load(const LoadParms* parms, PluginDesc* desc) {
  post = parms->postEvent;
  readSettings();
  readInput();
  desc->address = address;
  return 0;
}

EXPORT int32_t Unload(const UnloadParms* parms, UnloadResult* result) {
  (void)parms;
  (void)result;
  free(stream);
  stream = NULL;
  return 0;
}

EXPORT int32_t Open(const OpenParms* parms, OpenResult* result) {
  (void)parms;
  (void)result;
  const uint64_t base = fixedBase ? fixedBase : (uint64_t)((int64_t)wallMillis() + startOffset);
  journal("Start base=%llu", (unsigned long long)base);
  threadStarted = pthread_create(&thread, NULL, run, (void*)(uintptr_t)base) == 0;
  return 0;
}

EXPORT int32_t Close(const CloseParms* parms, CloseResult* result) {
  (void)parms;
  (void)result;
  pthread_mutex_lock(&lock);
  stopping = 1;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
  if (threadStarted) pthread_join(thread, NULL);
  threadStarted = 0;
  /* No releaser may outlive the plug-in's code. */
  pthread_mutex_lock(&lock);
  while (holding > 0) pthread_cond_wait(&changed, &lock);
  pthread_mutex_unlock(&lock);
  return 0;
}

/* A thread of its own per held result: gives the block back after `hold`. */
static void* release(void* data) {
  struct timespec pause = {hold / 1000, (hold % 1000) * 1000000};
  nanosleep(&pause, NULL);
  dvr_post_decref(post, address, data);
  pthread_mutex_lock(&lock);
  --holding;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
  return NULL;
}

/* Dispatcher thread: results of our searches; kept for `hold` ms when set. */
EXPORT int32_t OnEvent(EventParms* e) {
  if ((uint32_t)e->kind == DVR_KIND_WATCHDOG) {
    pthread_mutex_lock(&lock);
    dispatching = 1;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
    return 0;
  }
  if (!(e->flags & DVR_FLAG_STORED) || (uint32_t)e->kind != DVR_KIND_VIDEO) return 0;
  const uint32_t identity = (uint32_t)e->destination & 0xffffu;
  if (identity == 0 || identity > MOST_SEARCHES) return 0;
  if (e->dataLength == 0) {
    journal("End search=%u", identity - 1);
    pthread_mutex_lock(&lock);
    ended |= 1u << (identity - 1);
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
    return 0;
  }
  if (dvr_get_le32(e->details) == 0x4E4C4D54u) { /* "TMLN": lines of a timeline */
    const char* text = (const char*)e->data;
    for (uint32_t at = 0, eol; at < e->dataLength; at = eol + 1) {
      for (eol = at; eol < e->dataLength && text[eol] != '\n'; ++eol) {
      }
      journal("Timeline search=%u %.*s", identity - 1, (int)(eol - at), text + at);
    }
    return 0;
  }
  H264FrameInfo info = {0};
  h264_get_info(e->details, &info);
  journal("Result search=%u camera=%u time=%llu key=%d", identity - 1, info.cameraId,
          (unsigned long long)e->timeSeconds * 1000ull + e->timeMillis, e->frameFlags == 1);
  pthread_t releaser;
  if (hold <= 0) return 0;
  pthread_mutex_lock(&lock);
  ++holding;
  pthread_mutex_unlock(&lock);
  if (pthread_create(&releaser, NULL, release, e->data) == 0) {
    pthread_detach(releaser);
    return 1;
  }
  pthread_mutex_lock(&lock);
  --holding;
  pthread_mutex_unlock(&lock);
  return 0;
}
