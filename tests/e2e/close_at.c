/* Closes a program's window as a window manager would (WM_PROTOCOLS / WM_DELETE_WINDOW) at a
 * chosen moment of the window's start. Started before the program, it prints "ready" once it
 * watches the screen, waits for a new top-level window named TITLE and sends the message
 * OFFSET-MS after ANCHOR: "listed", the moment the window lists WM_DELETE_WINDOW in
 * WM_PROTOCOLS (before it is mapped), or "mapped", its MapNotify, which the server follows at
 * once with the first Expose. It then says when it sent, in ms after the window was listed
 * and mapped (-1: not mapped yet).
 *   close_at listed|mapped OFFSET-MS TITLE [SECONDS]     (the display is $DISPLAY)
 * Exit 0 once the message is on its way; 1, with the reason, when no such window comes within
 * SECONDS (default 20) or the display goes; 2 on a usage error. */
#include <poll.h>
#include <time.h>

#include "wm_protocols.h"

/* Whether the window's _NET_WM_NAME (else WM_NAME) is exactly title. */
static int Named(xcb_connection_t* c, xcb_window_t window, xcb_atom_t netName, xcb_atom_t utf8,
                 const char* title) {
  const xcb_atom_t names[2] = {netName, XCB_ATOM_WM_NAME};
  const xcb_atom_t types[2] = {utf8, XCB_ATOM_STRING};
  for (int i = 0; i < 2; ++i) {
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, names[i], types[i], 0, 256), NULL);
    if (!reply) continue;
    const int length = xcb_get_property_value_length(reply);
    const int same = reply->format == 8 && length == (int)strlen(title) &&
                     memcmp(xcb_get_property_value(reply), title, (size_t)length) == 0;
    free(reply);
    if (same) return 1;
  }
  return 0;
}

static double NowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

/* A new child of the root, followed until it proves to be the window. */
typedef struct {
  xcb_window_t window;
  double listed; /* ms; 0 until it is named and lists WM_DELETE_WINDOW */
  double mapped; /* ms; 0 until mapped */
} TFollowed;

enum { kMaxFollowed = 64 };

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    fprintf(stderr, "usage: close_at listed|mapped OFFSET-MS TITLE [SECONDS]\n");
    return 2;
  }
  const int fromMap = strcmp(argv[1], "mapped") == 0;
  char* end = NULL;
  const double offsetMs = strtod(argv[2], &end);
  const double seconds = argc == 5 ? strtod(argv[4], NULL) : 20.0;
  const char* title = argv[3];
  if ((!fromMap && strcmp(argv[1], "listed") != 0) || !end || *end || offsetMs < 0 ||
      !(seconds > 0)) {
    fprintf(stderr, "close_at: bad anchor, offset or time limit\n");
    return 2;
  }

  xcb_connection_t* c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "close_at: cannot open the display %s\n", getenv("DISPLAY"));
    xcb_disconnect(c);
    return 1;
  }
  const xcb_atom_t protocols = Atom(c, "WM_PROTOCOLS");
  const xcb_atom_t deleteWindow = Atom(c, "WM_DELETE_WINDOW");
  const xcb_atom_t netName = Atom(c, "_NET_WM_NAME");
  const xcb_atom_t utf8 = Atom(c, "UTF8_STRING");
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const uint32_t rootMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_change_window_attributes_checked(c, screen->root, XCB_CW_EVENT_MASK, &rootMask));
  if (error) {
    fprintf(stderr, "close_at: cannot watch the root window, X error %d\n", error->error_code);
    free(error);
    xcb_disconnect(c);
    return 1;
  }
  printf("ready\n");
  fflush(stdout);

  TFollowed followed[kMaxFollowed];
  int count = 0;
  TFollowed* target = NULL;
  const double deadline = NowMs() + seconds * 1000.0;
  for (;;) {
    const double anchor = target ? (fromMap ? target->mapped : target->listed) : 0;
    if (anchor > 0 && NowMs() >= anchor + offsetMs) break;
    if (NowMs() >= deadline) {
      fprintf(stderr, "close_at: no window '%s' %s within %.0f s\n", title,
              fromMap ? "mapped" : "listing WM_DELETE_WINDOW", seconds);
      xcb_disconnect(c);
      return 1;
    }
    xcb_generic_event_t* event = xcb_poll_for_event(c);
    if (!event) {
      if (xcb_connection_has_error(c)) {
        fprintf(stderr, "close_at: the display went away\n");
        xcb_disconnect(c);
        return 1;
      }
      /* Until the next event; once the moment is known, in steps that keep to it. */
      struct pollfd p = {xcb_get_file_descriptor(c), POLLIN, 0};
      poll(&p, 1, anchor > 0 ? 0 : 1);
      continue;
    }
    const double now = NowMs();
    xcb_window_t window = XCB_WINDOW_NONE;
    switch (event->response_type & ~0x80) {
    case XCB_CREATE_NOTIFY: {
      const xcb_create_notify_event_t* created = (const xcb_create_notify_event_t*)event;
      if (created->parent == screen->root && count < kMaxFollowed) {
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c, created->window, XCB_CW_EVENT_MASK, &mask);
        followed[count].window = created->window;
        followed[count].listed = followed[count].mapped = 0;
        ++count;
        window = created->window;
      }
      break;
    }
    case XCB_PROPERTY_NOTIFY:
      window = ((const xcb_property_notify_event_t*)event)->window;
      break;
    case XCB_MAP_NOTIFY:
      window = ((const xcb_map_notify_event_t*)event)->window;
      for (int i = 0; i < count; ++i)
        if (followed[i].window == window && followed[i].mapped == 0) followed[i].mapped = now;
      break;
    default:
      break;
    }
    free(event);
    if (window == XCB_WINDOW_NONE || target) continue;
    for (int i = 0; i < count; ++i) {
      TFollowed* f = &followed[i];
      if (f->window != window || f->listed > 0) continue;
      if (ListsProtocol(c, window, protocols, deleteWindow) == 1 &&
          Named(c, window, netName, utf8, title)) {
        f->listed = now;
        /* Mapped before this watcher looked at it (it asked for the window's events late):
         * counted from now. */
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), NULL);
        if (attributes && attributes->map_state != XCB_MAP_STATE_UNMAPPED && f->mapped == 0)
          f->mapped = now;
        free(attributes);
        target = f;
      }
    }
  }

  const double at = NowMs();
  xcb_client_message_event_t message =
      ProtocolMessage(target->window, protocols, deleteWindow, XCB_CURRENT_TIME);
  /* No event mask: the event goes to the client that created the window. */
  error = xcb_request_check(c, xcb_send_event_checked(c, 0, target->window, XCB_EVENT_MASK_NO_EVENT,
                                                      (const char*)&message));
  if (error) {
    fprintf(stderr, "close_at: SendEvent failed, X error %d\n", error->error_code);
    free(error);
    xcb_disconnect(c);
    return 1;
  }
  printf("sent to 0x%x: %.1f ms after it was listed, %.1f ms after it was mapped\n", target->window,
         at - target->listed, target->mapped > 0 ? at - target->mapped : -1.0);
  xcb_disconnect(c);
  return 0;
}
