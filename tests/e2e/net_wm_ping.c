/* Times how a window answers its window manager's _NET_WM_PING (EWMH), the test by which a
 * desktop decides that a program hangs: a ping every INTERVAL ms for SECONDS, each answered
 * when the client sends it back to the root window.
 *   net_wm_ping WINDOW-ID SECONDS [INTERVAL-MS]     (the display is $DISPLAY; interval 50)
 * Prints "start <ms since the epoch>" first, then "answer <sent> <answered>" as each answer
 * comes (ms since the start, flushed at once, so that a script can see the window answer
 * again), "unanswered <sent>" at the end for the rest, and last "pings N answered M longest L
 * ms at S ms": L is the longest a ping waited for its answer (an unanswered one waits until
 * the end), S when that ping was sent. SIGTERM ends it early, with the same report. Exit 0 after
 * SECONDS or SIGTERM; 1 when the window does not take part in the protocol or cannot be reached; 2
 * on a usage error. */
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <xcb/xcb.h>

#include "wm_protocols.h"

enum { MaxPings = 100000 };

static long long NowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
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
  xcb_window_t window;
  if (ParseWindow("net_wm_ping", argv[1], &window)) return 2;
  char* end = NULL;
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
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = End;
  sigaction(SIGTERM, &action, NULL);

  xcb_connection_t* c;
  xcb_atom_t protocols, ping;
  if (ReachWindow("net_wm_ping", window, "_NET_WM_PING", &c, &protocols, &ping)) return 1;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  /* The answer goes to the root for the clients that select one of a few masks there: Qt 6.4
   * names structure notify and substructure redirect, others substructure notify. Redirect
   * belongs to the window manager; any client may select the two others. */
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);

  struct timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  printf("start %lld\n", (long long)wall.tv_sec * 1000 + wall.tv_nsec / 1000000);
  fflush(stdout);
  const long long start = NowMs();
  const long long stop = start + (long long)(seconds * 1000);
  int count = 0;
  long long next = start;
  for (;;) {
    long long now = NowMs();
    if (now >= stop || ended) break;
    if (now >= next && count < MaxPings) {
      /* The timestamp field carries the ping's number; the client sends it back unchanged. */
      xcb_client_message_event_t event =
          ProtocolMessage(window, protocols, ping, (uint32_t)count + 1);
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
            m->data.data32[2] == window && n >= 1 && n <= (uint32_t)count && answered[n - 1] < 0) {
          answered[n - 1] = NowMs() - start;
          printf("answer %lld %lld\n", sent[n - 1], answered[n - 1]);
          fflush(stdout);
        }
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
    if (answered[i] < 0) printf("unanswered %lld\n", sent[i]);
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
