/* dvrcore-rtsp-testsrc: an RTSP server on 127.0.0.1 that streams generated
 * H.264 test video (moving colour bars, with the running time drawn on it when
 * GStreamer's timeoverlay is installed). It stands in for network cameras in
 * the media demo, the benchmark and the tests of the media example plug-ins
 * (rtspcam, tsrecorder), so they run against real RTSP/RTP streams without
 * hardware.
 *
 * Usage: dvrcore-rtsp-testsrc [-p PORT] [-n COUNT] [-r FPS] [-k KEYINT] [-s WxH] [-c SECONDS:WxH:FPS]
 *   -p  TCP port, 0 (the default) picks a free one
 *   -n  also serve COUNT cameras (0..64, default 0) at /cam1 .. /camCOUNT, each
 *       with a picture of its own: its own test pattern (ten of them, then
 *       they repeat) and "camera N" burnt into its top left corner when
 *       GStreamer's textoverlay is installed (the package gstreamer1.0-x)
 *   -r  frames per second, default 25
 *   -k  a key frame every KEYINT frames, default 25
 *   -s  picture size, default 640x360
 *   -c  SECONDS after the stream started (the first client's connection),
 *       change to this picture size and frame rate mid-stream: the sessions
 *       stay open and the new parameter sets come in-band with the next key
 *       frame, as a camera reconfigured by its owner does (every mount)
 * Every mount has the same size, rate and key frame interval.
 *
 * The stream is at rtsp://127.0.0.1:PORT/test. Once the server listens it
 * prints exactly that URL, with the port really bound, as the first line on
 * standard output, so a script can start it with -p 0 and read where it is;
 * with -n the URLs of /cam1 .. /camCOUNT follow, one a line, in order, and
 * nothing else is printed.
 * Each mount's media is shared: every client of a mount sees the same stream,
 * encoded once however many clients there are, and the pipeline keeps running
 * while one client leaves and another connects. A stream cannot be seeked, as
 * a camera's cannot: a client that joins leaves the others' streams whole. A
 * mount that has no client encodes nothing, so unused cameras cost nothing.
 *
 * SIGINT and SIGTERM stop it cleanly (exit 0); bad arguments print the usage
 * on standard error and exit 64. The listening socket is bound with address
 * reuse, so a restart on the same port right after a kill succeeds.
 */
#include <errno.h>
#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXIT_USAGE 64

#define MAX_CAMERAS 64

typedef struct Options {
  long port, cameras, fps, keyInterval, width, height;
  long changeAfter, changeWidth, changeHeight, changeFps; /* changeAfter 0: no change */
} Options;

static Options options; /* as parsed, for the change timer */

static void usage(void) {
  fprintf(stderr,
          "usage: dvrcore-rtsp-testsrc [-p PORT] [-n COUNT] [-r FPS] [-k KEYINT] [-s WxH] [-c SECONDS:WxH:FPS]\n"
          "  -p PORT    TCP port on 127.0.0.1, 0 = any free port (default 0)\n"
          "  -n COUNT   also serve cameras /cam1 .. /camCOUNT, 0..64, each its own picture (default 0)\n"
          "  -r FPS     frames per second, 1..120 (default 25)\n"
          "  -k KEYINT  a key frame every KEYINT frames, 1..1000 (default 25)\n"
          "  -s WxH     picture size, 16x16..3840x2160, even numbers (default 640x360)\n"
          "  -c SECONDS:WxH:FPS  that long after the stream started, change size and rate mid-stream\n"
          "Prints rtsp://127.0.0.1:PORT/test once it listens, then the URL of each camera, one a line;\n"
          "SIGINT or SIGTERM stops it.\n");
}

/* A whole decimal number within [low, high]; anything else is refused. */
static int parseNumber(const char* text, long low, long high, long* value) {
  if (text == NULL || *text < '0' || *text > '9') return 0;
  char* end = NULL;
  errno = 0;
  const long n = strtol(text, &end, 10);
  if (errno != 0 || *end != 0 || n < low || n > high) return 0;
  *value = n;
  return 1;
}

static int parseSize(const char* text, long* width, long* height) {
  const char* x = text == NULL ? NULL : strchr(text, 'x');
  if (x == NULL || x - text >= 8) return 0;
  char w[8];
  memcpy(w, text, (size_t)(x - text));
  w[x - text] = 0;
  /* x264 wants even dimensions for 4:2:0 */
  return parseNumber(w, 16, 3840, width) && parseNumber(x + 1, 16, 2160, height) && *width % 2 == 0 &&
         *height % 2 == 0;
}

/* SECONDS:WxH:FPS */
static int parseChange(const char* text, Options* o) {
  char copy[64];
  if (text == NULL || strlen(text) >= sizeof copy) return 0;
  strcpy(copy, text);
  char* size = strchr(copy, ':');
  char* fps = size == NULL ? NULL : strchr(size + 1, ':');
  if (fps == NULL) return 0;
  *size++ = 0;
  *fps++ = 0;
  return parseNumber(copy, 1, 3600, &o->changeAfter) && parseSize(size, &o->changeWidth, &o->changeHeight) &&
         parseNumber(fps, 1, 120, &o->changeFps);
}

static int parseOptions(int argc, char** argv, Options* o) {
  o->port = 0;
  o->cameras = 0;
  o->fps = 25;
  o->keyInterval = 25;
  o->width = 640;
  o->height = 360;
  o->changeAfter = 0;
  for (int i = 1; i < argc; ++i) {
    const char* flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : NULL;
    int ok;
    if (strcmp(flag, "-p") == 0)
      ok = parseNumber(value, 0, 65535, &o->port);
    else if (strcmp(flag, "-n") == 0)
      ok = parseNumber(value, 0, MAX_CAMERAS, &o->cameras);
    else if (strcmp(flag, "-r") == 0)
      ok = parseNumber(value, 1, 120, &o->fps);
    else if (strcmp(flag, "-k") == 0)
      ok = parseNumber(value, 1, 1000, &o->keyInterval);
    else if (strcmp(flag, "-s") == 0)
      ok = parseSize(value, &o->width, &o->height);
    else if (strcmp(flag, "-c") == 0)
      ok = parseChange(value, o);
    else
      ok = 0;
    if (!ok) return 0;
    ++i;
  }
  return 1;
}

/* The caps filter of the shared pipeline, taking the changed size and rate. */
static gboolean change(gpointer filter) {
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, (int)options.changeWidth, "height",
                                      G_TYPE_INT, (int)options.changeHeight, "framerate", GST_TYPE_FRACTION,
                                      (int)options.changeFps, 1, NULL);
  g_object_set(filter, "caps", caps, NULL);
  gst_caps_unref(caps);
  gst_object_unref(filter);
  return G_SOURCE_REMOVE;
}

/* The stream is live and cannot be seeked, as a camera's: without this the
 * server answers a client's PLAY (Range: npt=0-) with a flushing seek of the
 * shared pipeline, which restarts it and loses a few frames for every client
 * already watching. */
static GstPadProbeReturn notSeekable(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  (void)pad;
  (void)data;
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (GST_QUERY_TYPE(query) != GST_QUERY_SEEKING) return GST_PAD_PROBE_OK;
  GstFormat format;
  gst_query_parse_seeking(query, &format, NULL, NULL, NULL);
  gst_query_set_seeking(query, format, FALSE, 0, -1);
  return GST_PAD_PROBE_HANDLED;
}

/* The shared media is made once, at the first client: the change is timed from then. */
static void configured(GstRTSPMediaFactory* factory, GstRTSPMedia* media, gpointer data) {
  (void)factory;
  (void)data;
  GstElement* pipeline = gst_rtsp_media_get_element(media);
  GstElement* filter = gst_bin_get_by_name(GST_BIN(pipeline), "size");
  gst_object_unref(pipeline);
  if (filter == NULL) return;
  GstPad* out = gst_element_get_static_pad(filter, "src");
  gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_QUERY_UPSTREAM, notSeekable, NULL, NULL);
  gst_object_unref(out);
  if (options.changeAfter > 0)
    g_timeout_add_seconds((guint)options.changeAfter, change, filter);
  else
    gst_object_unref(filter);
}

static gboolean quit(gpointer loop) {
  g_main_loop_quit(loop);
  return G_SOURCE_CONTINUE;
}

static int haveElement(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (factory == NULL) return 0;
  gst_object_unref(factory);
  return 1;
}

/* The cameras' patterns, told apart at a glance, the first ones cheap to
 * encode; camera N takes the (N-1)-th, round the list. /test keeps the
 * colour bars. */
static const char* const cameraPatterns[] = {"ball",   "pinwheel",   "colors", "gradient", "spokes",
                                             "gamut", "checkers-8", "bar",    "circular", "smpte75"};

/* A shared mount streaming `pattern`; `label`, when not NULL, is burnt in. */
static void addMount(GstRTSPMountPoints* mounts, const Options* o, const char* path, const char* pattern,
                     const char* label, int withTime) {
  char* text = label == NULL ? g_strdup("")
                             : g_strdup_printf("textoverlay text=\"%s\" valignment=top halignment=left "
                                               "font-desc=\"Sans Bold 32\" shaded-background=true ! ",
                                               label);
  char* launch = g_strdup_printf(
      "( videotestsrc is-live=true pattern=%s horizontal-speed=4 ! capsfilter name=size "
      "caps=video/x-raw,width=%ld,height=%ld,framerate=%ld/1 ! %s%s"
      "videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=%ld bitrate=800 sliced-threads=false ! "
      "video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=-1 )",
      pattern, o->width, o->height, o->fps, text, withTime ? "timeoverlay halignment=right shaded-background=true ! " : "", o->keyInterval);
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory, launch);
  gst_rtsp_media_factory_set_shared(factory, TRUE);
  g_signal_connect(factory, "media-configure", G_CALLBACK(configured), NULL);
  gst_rtsp_mount_points_add_factory(mounts, path, factory); /* takes the factory */
  g_free(launch);
  g_free(text);
}

int main(int argc, char** argv) {
  Options o;
  if (!parseOptions(argc, argv, &o)) {
    usage();
    return EXIT_USAGE;
  }
  gst_init(NULL, NULL);
  options = o;

  /* The clock and the camera number drawn on the picture help a person
   * watching a recording, but the streams are the same without them: skip
   * them where the elements are missing. */
  const int withTime = haveElement("timeoverlay");
  const int withText = haveElement("textoverlay");

  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, "127.0.0.1");
  char service[8];
  snprintf(service, sizeof service, "%ld", o.port);
  gst_rtsp_server_set_service(server, service);

  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  addMount(mounts, &o, "/test", "smpte", NULL, withTime);
  for (long n = 1; n <= o.cameras; ++n) {
    char path[32], label[32];
    snprintf(path, sizeof path, "/cam%ld", n);
    snprintf(label, sizeof label, "camera %ld", n);
    const size_t patterns = sizeof cameraPatterns / sizeof cameraPatterns[0];
    addMount(mounts, &o, path, cameraPatterns[(size_t)(n - 1) % patterns], withText ? label : NULL, withTime);
  }
  g_object_unref(mounts);

  GError* error = NULL;
  GSource* source = gst_rtsp_server_create_source(server, NULL, &error);
  if (source == NULL) {
    fprintf(stderr, "dvrcore-rtsp-testsrc: cannot listen on 127.0.0.1:%ld: %s\n", o.port,
            error != NULL ? error->message : "unknown error");
    g_clear_error(&error);
    g_object_unref(server);
    g_main_loop_unref(loop);
    return 1;
  }
  g_source_attach(source, NULL);

  g_unix_signal_add(SIGINT, quit, loop);
  g_unix_signal_add(SIGTERM, quit, loop);

  const int port = gst_rtsp_server_get_bound_port(server);
  printf("rtsp://127.0.0.1:%d/test\n", port);
  for (long n = 1; n <= o.cameras; ++n) printf("rtsp://127.0.0.1:%d/cam%ld\n", port, n);
  fflush(stdout);

  g_main_loop_run(loop);

  g_source_destroy(source);
  g_source_unref(source);
  g_object_unref(server);
  g_main_loop_unref(loop);
  return 0;
}
