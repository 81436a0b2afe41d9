/* Asks an X client whether it still answers, as a window manager does before it offers to
 * kill a hung program: a ClientMessage WM_PROTOCOLS / _NET_WM_PING sent to the client's
 * window, which the client sends back to the root window (EWMH, "_NET_WM_PING").
 *   net_wm_ping WINDOW-ID SECONDS [INTERVAL-MS]   (the display is $DISPLAY; default 20 ms)
 * Sends one ping every INTERVAL-MS for SECONDS, or until standard input closes when SECONDS
 * is 0. Each answer is printed as it comes, "answered N sent answer-ms": the ping's number,
 * when it was sent in ms of the wall clock since the epoch, how long its answer took. At the
 * end comes a line per ping, "ping N sent answer-ms" (answer-ms -1 when none came), then
 * "summary sent N answered M max-ms L". A ping is answered
 * when the echo with its own timestamp arrives; the client's event loop can only echo it
 * when it is free. The first line, "start <wall-clock ms>", says that it runs; SIGTERM ends it
 * early with the same report. Exit 0 when it ran; 1 when the window does not take part in the
 * protocol or cannot be reached; 2 on a usage error. */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "wm_protocols.h"

enum { MaxPings = 100000 };

static long long NowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The wall clock, to compare with the times a test script notes (EPOCHREALTIME). */
static long long WallMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static long long sentAt[MaxPings];
static long long sentWall[MaxPings];
static long long answeredAt[MaxPings];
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
  const xcb_window_t window = WindowArgument("net_wm_ping", argv[1]);
  if (!window) return 2;
  char* end = NULL;
  const double seconds = strtod(argv[2], &end);
  if (!end || *end || seconds < 0 || seconds > 3600) {
    fprintf(stderr, "net_wm_ping: not a number of seconds: %s\n", argv[2]);
    return 2;
  }
  long interval = 20;
  if (argc == 4) {
    interval = strtol(argv[3], &end, 10);
    if (!end || *end || interval < 1 || interval > 10000) {
      fprintf(stderr, "net_wm_ping: not an interval in ms: %s\n", argv[3]);
      return 2;
    }
  }

  xcb_atom_t protocols, ping;
  xcb_connection_t* c =
      ConnectForProtocol("net_wm_ping", window, "_NET_WM_PING", &protocols, &ping);
  if (!c) return 1;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  /* The echo goes to the root with an event mask of a notify and SubstructureRedirect (Qt 6
   * names StructureNotify, EWMH SubstructureNotify); a client that selects the notify masks
   * there receives it beside the window manager, which holds the redirect. */
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);

  /* Without SA_RESTART, so that the poll below returns at once. */
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = End;
  sigaction(SIGTERM, &action, NULL);
  printf("start %lld\n", WallMs());
  fflush(stdout);

  const long long start = NowMs();
  const long long stop = seconds > 0 ? start + (long long)(seconds * 1000) : -1;
  int sent = 0;
  int stdinOpen = seconds == 0;
  long long next = start;
  for (;;) {
    const long long now = NowMs();
    if (ended || (stop >= 0 && now >= stop)) break;
    if (now >= next && sent < MaxPings) {
      /* The timestamp field carries the ping's number (never 0, CurrentTime). */
      xcb_client_message_event_t event =
          ProtocolMessage(window, protocols, ping, (uint32_t)(sent + 1));
      event.data.data32[2] = window;
      xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, (const char*)&event);
      xcb_flush(c);
      sentAt[sent] = now;
      sentWall[sent] = WallMs();
      answeredAt[sent] = -1;
      ++sent;
      next += interval;
      if (next < now) next = now + interval;
    }
    long long wait = next - NowMs();
    if (stop >= 0 && stop - NowMs() < wait) wait = stop - NowMs();
    if (wait < 0) wait = 0;
    struct pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, stdinOpen ? 2 : 1, (int)wait) < 0 && errno != EINTR) break;
    if (stdinOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
      char buffer[256];
      if (read(0, buffer, sizeof buffer) <= 0) break;
    }
    xcb_generic_event_t* e;
    while ((e = xcb_poll_for_event(c))) {
      if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        const xcb_client_message_event_t* m = (const xcb_client_message_event_t*)e;
        const uint32_t n = m->data.data32[1];
        if (m->type == protocols && m->data.data32[0] == ping && m->data.data32[2] == window &&
            n >= 1 && n <= (uint32_t)sent && answeredAt[n - 1] < 0) {
          answeredAt[n - 1] = NowMs();
          printf("answered %u %lld %lld\n", n, sentWall[n - 1], answeredAt[n - 1] - sentAt[n - 1]);
          fflush(stdout);
        }
      }
      free(e);
    }
    if (xcb_connection_has_error(c)) {
      fprintf(stderr, "net_wm_ping: the display connection broke\n");
      break;
    }
  }

  int answered = 0;
  long long worst = 0;
  const long long last = NowMs();
  for (int i = 0; i < sent; ++i) {
    const long long took = answeredAt[i] >= 0 ? answeredAt[i] - sentAt[i] : -1;
    printf("ping %d %lld %lld\n", i + 1, sentWall[i], took);
    if (took >= 0) ++answered;
    /* An unanswered ping has waited at least until the end. */
    const long long waited = took >= 0 ? took : last - sentAt[i];
    if (waited > worst) worst = waited;
  }
  printf("summary sent %d answered %d max-ms %lld\n", sent, answered, worst);
  xcb_disconnect(c);
  return 0;
}
