/* Times how a window answers its window manager's _NET_WM_PING (EWMH), the test by which a
 * desktop decides that a program hangs: a ping every INTERVAL ms for SECONDS, each answered
 * when the client sends it back to the root window.
 *   net_wm_ping WINDOW-ID SECONDS [INTERVAL-MS]     (the display is $DISPLAY; interval 50)
 * Prints one line per ping, "<sent ms> <answered ms or -1>", counted from the start, and last
 * "pings N answered M longest L ms at S ms": L is the longest a ping waited for its answer (an
 * unanswered one waits until the end), S when that ping was sent. SIGTERM ends it early, with
 * the same report. Exit 0 after SECONDS or SIGTERM; 1 when the window does not take part in
 * the protocol or cannot be reached; 2 on a usage error. */
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <xcb/xcb.h>

enum { MaxPings = 100000 };

static long long NowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
  xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
  free(reply);
  return atom;
}

/* Whether the window's WM_PROTOCOLS lists _NET_WM_PING; -1 when the window is gone. */
static int TakesPing(xcb_connection_t* c, xcb_window_t window, xcb_atom_t protocols,
                     xcb_atom_t ping) {
  xcb_generic_error_t* error = NULL;
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, protocols, XCB_ATOM_ATOM, 0, 64), &error);
  if (!reply) {
    free(error);
    return -1;
  }
  int found = 0;
  if (reply->format == 32) {
    const xcb_atom_t* atoms = (const xcb_atom_t*)xcb_get_property_value(reply);
    int count = xcb_get_property_value_length(reply) / 4;
    for (int i = 0; i < count; ++i)
      if (atoms[i] == ping) found = 1;
  }
  free(reply);
  return found;
}

static long long sent[MaxPings], answered[MaxPings];
static volatile sig_atomic_t ended;

static void End(int signal) {
  (void)signal;
  ended = 1;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: net_wm_ping WINDOW-ID SECONDS [INTERVAL-MS]\n");
    return 2;
  }
  char* end = NULL;
  unsigned long id = strtoul(argv[1], &end, 0);
  if (!end || *end || id == 0 || id > 0xFFFFFFFFul) {
    fprintf(stderr, "net_wm_ping: not a window id: %s\n", argv[1]);
    return 2;
  }
  const double seconds = strtod(argv[2], &end);
  if (!end || *end || seconds <= 0) {
    fprintf(stderr, "net_wm_ping: not a duration: %s\n", argv[2]);
    return 2;
  }
  const long interval = argc == 4 ? strtol(argv[3], &end, 10) : 50;
  if (interval < 1 || (argc == 4 && *end)) {
    fprintf(stderr, "net_wm_ping: not an interval: %s\n", argv[3]);
    return 2;
  }
  const xcb_window_t window = (xcb_window_t)id;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = End;
  sigaction(SIGTERM, &action, NULL);

  xcb_connection_t* c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "net_wm_ping: cannot open the display %s\n", getenv("DISPLAY"));
    xcb_disconnect(c);
    return 1;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_atom_t protocols = Atom(c, "WM_PROTOCOLS");
  const xcb_atom_t ping = Atom(c, "_NET_WM_PING");
  const int takes = TakesPing(c, window, protocols, ping);
  if (takes != 1) {
    fprintf(stderr, "net_wm_ping: window 0x%lx %s\n", id,
            takes < 0 ? "does not exist" : "does not list _NET_WM_PING in WM_PROTOCOLS");
    xcb_disconnect(c);
    return 1;
  }
  /* The answer goes to the root for the clients that select one of a few masks there: Qt 6.4
   * names structure notify and substructure redirect, others substructure notify. Redirect
   * belongs to the window manager; any client may select the two others. */
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);

  const long long start = NowMs();
  const long long stop = start + (long long)(seconds * 1000);
  int count = 0;
  long long next = start;
  for (;;) {
    long long now = NowMs();
    if (now >= stop || ended) break;
    if (now >= next && count < MaxPings) {
      xcb_client_message_event_t event;
      memset(&event, 0, sizeof event);
      event.response_type = XCB_CLIENT_MESSAGE;
      event.format = 32;
      event.window = window;
      event.type = protocols;
      event.data.data32[0] = ping;
      /* The timestamp field carries the ping's number; the client sends it back unchanged. */
      event.data.data32[1] = (uint32_t)count + 1;
      event.data.data32[2] = window;
      xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, (const char*)&event);
      xcb_flush(c);
      sent[count] = now - start;
      answered[count] = -1;
      ++count;
      next += interval;
    }
    long long wait = (next < stop ? next : stop) - NowMs();
    struct pollfd fd = {xcb_get_file_descriptor(c), POLLIN, 0};
    poll(&fd, 1, wait > 0 ? (int)wait : 0);
    xcb_generic_event_t* e;
    while ((e = xcb_poll_for_event(c))) {
      if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        const xcb_client_message_event_t* m = (const xcb_client_message_event_t*)e;
        const uint32_t n = m->data.data32[1];
        if (m->type == protocols && m->data.data32[0] == ping && m->window == root &&
            m->data.data32[2] == window && n >= 1 && n <= (uint32_t)count &&
            answered[n - 1] < 0)
          answered[n - 1] = NowMs() - start;
      }
      free(e);
    }
    if (xcb_connection_has_error(c)) {
      fprintf(stderr, "net_wm_ping: the display connection broke\n");
      xcb_disconnect(c);
      return 1;
    }
  }
  const long long total = NowMs() - start;
  int replies = 0;
  long long longest = 0, longestAt = 0;
  for (int i = 0; i < count; ++i) {
    printf("%lld %lld\n", sent[i], answered[i]);
    const long long waited = (answered[i] < 0 ? total : answered[i]) - sent[i];
    if (answered[i] >= 0) ++replies;
    if (waited > longest) {
      longest = waited;
      longestAt = sent[i];
    }
  }
  printf("pings %d answered %d longest %lld ms at %lld ms\n", count, replies, longest, longestAt);
  xcb_disconnect(c);
  return 0;
}
