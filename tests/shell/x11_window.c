/* Test helper for the window tests under Xvfb (no window manager there):
 *   x11_window state <title>             prints "viewable", "unmapped" or "none"
 *   x11_window wait <title> <state> <s>  waits up to <s> seconds for that state (exit 1 if not)
 *   x11_window close <title>             sends the window a close request (WM_DELETE_WINDOW)
 *   x11_window icons <title>             prints the sizes of its icon list (_NET_WM_ICON), "WxH ..."
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static Window find(Display* d, Window w, const char* title, int depth) {
  char* name = NULL;
  if (XFetchName(d, w, &name) && name) {
    int same = strcmp(name, title) == 0;
    XFree(name);
    if (same) return w;
  }
  if (depth == 0) return 0;
  Window root, parent, *children = NULL;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) found = find(d, children[i], title, depth - 1);
    if (children) XFree(children);
  }
  return found;
}

static const char* state(Display* d, const char* title) {
  Window w = find(d, DefaultRootWindow(d), title, 3);
  if (!w) return "none";
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return "none";
  return a.map_state == IsViewable ? "viewable" : "unmapped";
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  Display* d = XOpenDisplay(NULL);
  if (!d) { fprintf(stderr, "x11_window: cannot open display\n"); return 2; }
  if (strcmp(argv[1], "state") == 0) {
    puts(state(d, argv[2]));
    return 0;
  }
  if (strcmp(argv[1], "wait") == 0 && argc == 5) {
    time_t end = time(NULL) + atoi(argv[4]);
    for (;;) {
      XSync(d, False);
      if (strcmp(state(d, argv[2]), argv[3]) == 0) return 0;
      if (time(NULL) > end) { fprintf(stderr, "x11_window: %s is %s\n", argv[2], state(d, argv[2])); return 1; }
      struct timespec ts = {0, 50 * 1000 * 1000};
      nanosleep(&ts, NULL);
    }
  }
  if (strcmp(argv[1], "icons") == 0) {
    Window w = find(d, DefaultRootWindow(d), argv[2], 3);
    if (!w) { fprintf(stderr, "x11_window: no window %s\n", argv[2]); return 1; }
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = NULL;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, 1L << 24, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) != Success ||
        !data || format != 32) {
      puts("");
      return 0;
    }
    /* Each icon: width, height, then width * height pixels (longs, as Xlib hands 32-bit data). */
    const long* v = (const long*)data;
    const char* sep = "";
    for (unsigned long i = 0; i + 2 <= count;) {
      unsigned long wd = (unsigned long)v[i], ht = (unsigned long)v[i + 1];
      printf("%s%lux%lu", sep, wd, ht);
      sep = " ";
      i += 2 + wd * ht;
    }
    puts("");
    XFree(data);
    return 0;
  }
  if (strcmp(argv[1], "close") == 0) {
    Window w = find(d, DefaultRootWindow(d), argv[2], 3);
    if (!w) { fprintf(stderr, "x11_window: no window %s\n", argv[2]); return 1; }
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
    return 0;
  }
  return 2;
}
