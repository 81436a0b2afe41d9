/* Asks an X client to close one of its windows as a window manager does: a ClientMessage
 * WM_PROTOCOLS / WM_DELETE_WINDOW sent to the window (ICCCM 4.2.8.1). Unlike destroying the
 * window (xdotool windowclose, xkill), the client decides what happens.
 *   wm_delete_window WINDOW-ID     (decimal or 0x hexadecimal; the display is $DISPLAY)
 * Exit 0 once the message is on its way; 1, with the reason, when the window does not take
 * part in the protocol or cannot be reached; 2 on a usage error. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>

static xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
  xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
  free(reply);
  return atom;
}

/* Whether the window's WM_PROTOCOLS lists WM_DELETE_WINDOW; -1 when the window is gone. */
static int TakesDelete(xcb_connection_t* c, xcb_window_t window, xcb_atom_t protocols,
                       xcb_atom_t deleteWindow) {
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
      if (atoms[i] == deleteWindow) found = 1;
  }
  free(reply);
  return found;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: wm_delete_window WINDOW-ID\n");
    return 2;
  }
  char* end = NULL;
  unsigned long id = strtoul(argv[1], &end, 0);
  if (!end || *end || id == 0 || id > 0xFFFFFFFFul) {
    fprintf(stderr, "wm_delete_window: not a window id: %s\n", argv[1]);
    return 2;
  }
  const xcb_window_t window = (xcb_window_t)id;

  xcb_connection_t* c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "wm_delete_window: cannot open the display %s\n", getenv("DISPLAY"));
    xcb_disconnect(c);
    return 1;
  }
  const xcb_atom_t protocols = Atom(c, "WM_PROTOCOLS");
  const xcb_atom_t deleteWindow = Atom(c, "WM_DELETE_WINDOW");
  const int takes = TakesDelete(c, window, protocols, deleteWindow);
  if (takes != 1) {
    fprintf(stderr, "wm_delete_window: window 0x%lx %s\n", id,
            takes < 0 ? "does not exist" : "does not list WM_DELETE_WINDOW in WM_PROTOCOLS");
    xcb_disconnect(c);
    return 1;
  }

  xcb_client_message_event_t event;
  memset(&event, 0, sizeof event);
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = protocols;
  event.data.data32[0] = deleteWindow;
  event.data.data32[1] = XCB_CURRENT_TIME;
  /* No event mask: the event goes to the client that created the window. */
  xcb_void_cookie_t sent =
      xcb_send_event_checked(c, 0, window, XCB_EVENT_MASK_NO_EVENT, (const char*)&event);
  xcb_generic_error_t* error = xcb_request_check(c, sent);
  if (error) {
    fprintf(stderr, "wm_delete_window: SendEvent failed, X error %d\n", error->error_code);
    free(error);
    xcb_disconnect(c);
    return 1;
  }
  xcb_disconnect(c);
  return 0;
}
