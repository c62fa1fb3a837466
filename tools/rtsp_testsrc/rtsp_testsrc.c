#include <gst/rtsp-server/rtsp-server.h>
int main(void) { return 0; }
