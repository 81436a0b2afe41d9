/* Asks an X client to close one of its windows as a window manager does: a ClientMessage
 * WM_PROTOCOLS / WM_DELETE_WINDOW sent to the window (ICCCM 4.2.8.1). Unlike destroying the
 * window (xdotool windowclose, xkill), the client decides what happens.
 *   wm_delete_window WINDOW-ID     (decimal or 0x hexadecimal; the display is $DISPLAY)
 * Exit 0 once the message is on its way; 1, with the reason, when the window does not take
 * part in the protocol or cannot be reached; 2 on a usage error. */
#include "wm_protocols.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: wm_delete_window WINDOW-ID\n");
    return 2;
  }
  const xcb_window_t window = WindowArgument("wm_delete_window", argv[1]);
  if (!window) return 2;

  xcb_atom_t protocols, deleteWindow;
  xcb_connection_t* c =
      ConnectForProtocol("wm_delete_window", window, "WM_DELETE_WINDOW", &protocols, &deleteWindow);
  if (!c) return 1;

  xcb_client_message_event_t event =
      ProtocolMessage(window, protocols, deleteWindow, XCB_CURRENT_TIME);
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
