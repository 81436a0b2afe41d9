/* What the small X clients of the whole-program tests share: reading a window id, and
 * reaching a window that takes part in one of the WM_PROTOCOLS (ICCCM 4.1.2.7). */
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>

static inline xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
  xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
  free(reply);
  return atom;
}

/* Whether the window's WM_PROTOCOLS lists `protocol`; -1 when the window is gone. */
static inline int ListsProtocol(xcb_connection_t* c, xcb_window_t window, xcb_atom_t protocols,
                                xcb_atom_t protocol) {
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
      if (atoms[i] == protocol) found = 1;
  }
  free(reply);
  return found;
}

/* Reads a window id (decimal or 0x hexadecimal); 0, or 2 after saying why. */
static inline int ParseWindow(const char* tool, const char* text, xcb_window_t* window) {
  char* end = NULL;
  unsigned long id = strtoul(text, &end, 0);
  if (!end || *end || id == 0 || id > 0xFFFFFFFFul) {
    fprintf(stderr, "%s: not a window id: %s\n", tool, text);
    return 2;
  }
  *window = (xcb_window_t)id;
  return 0;
}

/* Connects to $DISPLAY and checks that the window lists the protocol named in WM_PROTOCOLS;
 * sets the connection and both atoms. 0, or 1 after saying why (nothing stays open). */
static inline int ReachWindow(const char* tool, xcb_window_t window, const char* protocolName,
                              xcb_connection_t** connection, xcb_atom_t* protocols,
                              xcb_atom_t* protocol) {
  xcb_connection_t* c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "%s: cannot open the display %s\n", tool, getenv("DISPLAY"));
    xcb_disconnect(c);
    return 1;
  }
  *protocols = Atom(c, "WM_PROTOCOLS");
  *protocol = Atom(c, protocolName);
  const int takes = ListsProtocol(c, window, *protocols, *protocol);
  if (takes != 1) {
    if (takes < 0)
      fprintf(stderr, "%s: window 0x%lx does not exist\n", tool, (unsigned long)window);
    else
      fprintf(stderr, "%s: window 0x%lx does not list %s in WM_PROTOCOLS\n", tool,
              (unsigned long)window, protocolName);
    xcb_disconnect(c);
    return 1;
  }
  *connection = c;
  return 0;
}

/* The WM_PROTOCOLS message for `protocol` to the window, with its timestamp field. */
static inline xcb_client_message_event_t ProtocolMessage(xcb_window_t window, xcb_atom_t protocols,
                                                         xcb_atom_t protocol, uint32_t time) {
  xcb_client_message_event_t event;
  memset(&event, 0, sizeof event);
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = protocols;
  event.data.data32[0] = protocol;
  event.data.data32[1] = time;
  return event;
}
