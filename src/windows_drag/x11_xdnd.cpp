/*
 * Looks up the atoms of the XDND protocol on one display connection and sends its client messages.
 * The atoms are created if the server does not know them yet, so a lookup does not come back as
 * None just because no other client has used the name.
 */
#include "windows_drag/x11_xdnd.hpp"

namespace velto::windows_drag {

XdndAtoms::XdndAtoms(Display* d)
    : aware(XInternAtom(d, "XdndAware", False)),
      selection(XInternAtom(d, "XdndSelection", False)),
      enter(XInternAtom(d, "XdndEnter", False)),
      position(XInternAtom(d, "XdndPosition", False)),
      status(XInternAtom(d, "XdndStatus", False)),
      leave(XInternAtom(d, "XdndLeave", False)),
      drop(XInternAtom(d, "XdndDrop", False)),
      finished(XInternAtom(d, "XdndFinished", False)),
      type_list(XInternAtom(d, "XdndTypeList", False)),
      action_copy(XInternAtom(d, "XdndActionCopy", False)),
      uri_list(XInternAtom(d, "text/uri-list", False)),
      targets(XInternAtom(d, "TARGETS", False)) {}

void send_xdnd_message(Display* d, Window to, Atom type, std::array<long, 5> values) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.display = d;
  event.xclient.window = to;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  for (std::size_t i = 0; i < values.size(); ++i) event.xclient.data.l[i] = values[i];
  // With an empty event mask, the server delivers the event to the client that created the window.
  XSendEvent(d, to, False, NoEventMask, &event);
  XFlush(d);
}

}  // namespace velto::windows_drag
