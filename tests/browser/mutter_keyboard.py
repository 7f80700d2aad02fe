#!/usr/bin/python3
# A keyboard plugged into a headless mutter through mutter's own remote desktop interface, as a user's keyboard:
# a headless compositor has none, so its windows have no keyboard focus until one is there. Prints "ready" once it
# is, then stays until it is killed.
import signal

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
SESSION = "org.gnome.Mutter.RemoteDesktop.Session"


def call(path, iface, method, args=None):
    return bus.call_sync("org.gnome.Mutter.RemoteDesktop", path, iface, method, args, None, 0, 5000, None)


session = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession").unpack()[0]
call(session, SESSION, "Start")


def chord(keysyms):
    for k in keysyms:
        call(session, SESSION, "NotifyKeyboardKeysym", GLib.Variant("(ub)", (k, True)))
    for k in reversed(keysyms):
        call(session, SESSION, "NotifyKeyboardKeysym", GLib.Variant("(ub)", (k, False)))


# The seat gets its keyboard with the first key: Shift alone types nothing.
chord([0xFFE1])
print("ready", flush=True)
signal.pause()
