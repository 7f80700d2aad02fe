#!/usr/bin/python3
# A GTK 3 text window for typing tests: writes its whole text to the file named by its first argument after every
# change (through a rename, so a reader never sees half of it) and prints "mapped" once it is on the screen, then
# "focus-in" and "focus-out" as the keyboard focus comes and goes (a desktop's dialog takes it). The keyboard focus
# comes later: a headless compositor has no keyboard until the first program types. A second argument, in
# milliseconds, keeps the main loop busy that long after each key, as a busy application's would be.
import os
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

out = sys.argv[1]
busy = float(sys.argv[2]) / 1000 if len(sys.argv) > 2 else 0


def after_key(*_):
    # Runs once the key has been handled; the loop takes nothing else in meanwhile (a clipboard transfer included).
    GLib.idle_add(lambda: time.sleep(busy) and False)
    return False


def save(buffer):
    text = buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)
    with open(out + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(out + ".tmp", out)


def mapped(*_):
    print("mapped", flush=True)
    return False


window = Gtk.Window(title="korvane-gtk-target")
window.set_default_size(800, 600)
view = Gtk.TextView()
view.get_buffer().connect("changed", save)
window.add(view)
window.connect("destroy", Gtk.main_quit)
window.connect("map-event", mapped)
window.connect("focus-in-event", lambda *_: print("focus-in", flush=True))
window.connect("focus-out-event", lambda *_: print("focus-out", flush=True))
if busy:
    view.connect("key-press-event", after_key)
window.show_all()
view.grab_focus()
save(view.get_buffer())
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, Gtk.main_quit)
Gtk.main()
