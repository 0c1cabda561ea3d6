#!/usr/bin/python3
# A small StatusNotifierWatcher and host for the tray test, on the session bus it is started on
# (Debian's python3 with python3-gi). It owns org.kde.StatusNotifierWatcher, prints one JSON line
# when an item registers, and answers commands read from stdin, one a line, with one JSON line:
#   labels        the item's top-level menu labels, in order (com.canonical.dbusmenu.GetLayout)
#   click LABEL   sends "clicked" to the menu item with that label; answers {"clicked": id}
#   property NAME the item's property NAME (org.kde.StatusNotifierItem)
import json
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>
"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
items = []  # (bus name, object path)


def say(record):
    print(json.dumps(record), flush=True)


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        item_path = service if service.startswith("/") else "/StatusNotifierItem"
        items.append((sender, item_path))
        invocation.return_value(None)
        say({"registered": sender, "path": item_path})
    else:
        invocation.return_value(None)


def on_get(connection, sender, path, interface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [s + p for s, p in items])
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def item_property(name):
    sender, path = items[-1]
    reply = bus.call_sync(sender, path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)),
                          GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def menu_entries():
    sender, _ = items[-1]
    menu_path = item_property("Menu")
    reply = bus.call_sync(sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
    entries = []
    layout = reply.get_child_value(1)
    for i in range(layout.get_child_value(2).n_children()):
        child = layout.get_child_value(2).get_child_value(i).get_variant()
        child_id = child.get_child_value(0).get_int32()
        props = child.get_child_value(1).unpack()
        entries.append((child_id, props.get("label", "")))
    return sender, menu_path, entries


def on_command(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    words = line.rstrip("\n").split(" ", 1)
    try:
        if words[0] == "labels":
            _, _, entries = menu_entries()
            say({"labels": [label for _, label in entries]})
        elif words[0] == "click":
            sender, menu_path, entries = menu_entries()
            ids = [i for i, label in entries if label == words[1]]
            if not ids:
                say({"error": "no item " + words[1]})
            else:
                bus.call_sync(sender, menu_path, "com.canonical.dbusmenu", "Event",
                              GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), 0)),
                              None, Gio.DBusCallFlags.NONE, 5000, None)
                say({"clicked": ids[0]})
        elif words[0] == "property":
            say({"value": item_property(words[1])})
        else:
            say({"error": "unknown command " + words[0]})
    except GLib.Error as error:
        say({"error": error.message})
    return True


node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
owned = Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                       lambda *a: say({"watching": True}), lambda *a: say({"error": "name lost"}))
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_command)
loop = GLib.MainLoop()
loop.run()
