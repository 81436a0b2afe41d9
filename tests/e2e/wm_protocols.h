/* What the test clients that speak to a window as a window manager does share: atoms, the
 * window's WM_PROTOCOLS, and the window named on the command line. */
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

/* Whether the window's WM_PROTOCOLS lists the atom; -1 when the window is gone. */
static inline int ListsProtocol(xcb_connection_t* c, xcb_window_t window, xcb_atom_t protocols,
                                xcb_atom_t wanted) {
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
      if (atoms[i] == wanted) found = 1;
  }
  free(reply);
  return found;
}

/* The window id in text (decimal or 0x hexadecimal); 0 and a message when it is none. */
static inline xcb_window_t WindowArgument(const char* tool, const char* text) {
  char* end = NULL;
  unsigned long id = strtoul(text, &end, 0);
  if (!end || *end || id == 0 || id > 0xFFFFFFFFul) {
    fprintf(stderr, "%s: not a window id: %s\n", tool, text);
    return 0;
  }
  return (xcb_window_t)id;
}

/* A connection to $DISPLAY for a client message of the protocol named to the window, which
 * must list it in its WM_PROTOCOLS; sets the two atoms. NULL, with the reason, when the
 * display or the window cannot be reached or the window takes no part in the protocol. */
static inline xcb_connection_t* ConnectForProtocol(const char* tool, xcb_window_t window,
                                                   const char* protocol, xcb_atom_t* protocolsAtom,
                                                   xcb_atom_t* protocolAtom) {
  xcb_connection_t* c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "%s: cannot open the display %s\n", tool, getenv("DISPLAY"));
    xcb_disconnect(c);
    return NULL;
  }
  *protocolsAtom = Atom(c, "WM_PROTOCOLS");
  *protocolAtom = Atom(c, protocol);
  const int takes = ListsProtocol(c, window, *protocolsAtom, *protocolAtom);
  if (takes != 1) {
    if (takes < 0)
      fprintf(stderr, "%s: window 0x%lx does not exist\n", tool, (unsigned long)window);
    else
      fprintf(stderr, "%s: window 0x%lx does not list %s in WM_PROTOCOLS\n", tool,
              (unsigned long)window, protocol);
    xcb_disconnect(c);
    return NULL;
  }
  return c;
}

/* The WM_PROTOCOLS client message of a protocol for the window, with its timestamp. */
static inline xcb_client_message_event_t ProtocolMessage(xcb_window_t window,
                                                         xcb_atom_t protocolsAtom,
                                                         xcb_atom_t protocolAtom, uint32_t time) {
  xcb_client_message_event_t event;
  memset(&event, 0, sizeof event);
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = protocolsAtom;
  event.data.data32[0] = protocolAtom;
  event.data.data32[1] = time;
  return event;
}
