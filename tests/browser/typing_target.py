#!/usr/bin/python3
# A real window to type into: a Tk text widget ("tk") or a GTK 3 text view ("gtk") on $DISPLAY.
# It takes the keyboard focus itself, prints "ready" once it has it, then answers one line per command on
# standard input: "text" prints the text so far as a JSON string (ASCII only), "clear" empties it and prints "ok".
# "tk EVERY MS" stalls the Tk window's event loop MS milliseconds at every EVERY-th key, as a busy application does.
# Run it with Debian's /usr/bin/python3, which has Tk and GObject.
import json
import os
import sys


def reply(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def answer(command, get, clear):
    if command == "text":
        reply(json.dumps(get()))
    elif command == "clear":
        clear()
        reply("ok")
    elif command:
        reply(json.dumps({"error": "unknown command " + command}))


def run_tk(stall_every=0, stall_ms=0):
    import time
    import tkinter

    root = tkinter.Tk(className="KorvaneTarget")
    root.geometry("600x400+0+0")
    text = tkinter.Text(root)
    text.pack(fill="both", expand=True)
    ready = []

    def focused(_event):
        if not ready:
            ready.append(True)
            reply("ready")

    text.bind("<FocusIn>", focused)
    keys = [0]

    def stall(_event):
        keys[0] += 1
        if keys[0] % stall_every == 0:
            time.sleep(stall_ms / 1000)

    if stall_every:
        text.bind("<KeyPress>", stall)

    def command(_fd, _mask):
        line = sys.stdin.readline()
        if not line:
            root.destroy()
            return
        answer(line.strip(), lambda: text.get("1.0", "end-1c"), lambda: text.delete("1.0", "end"))

    root.tk.createfilehandler(sys.stdin, tkinter.READABLE, command)
    # Without a window manager nothing hands out the focus: take it once the window is on screen.
    root.wait_visibility()
    root.focus_force()
    text.focus_force()
    root.mainloop()


def run_gtk():
    import gi

    gi.require_version("Gtk", "3.0")
    from gi.repository import GLib, Gtk

    window = Gtk.Window(title="KorvaneTarget")
    window.set_default_size(600, 400)
    window.move(0, 0)
    view = Gtk.TextView()
    window.add(view)
    buffer = view.get_buffer()
    ready = []

    def focused(*_args):
        if not ready:
            ready.append(True)
            reply("ready")
        return False

    view.connect("focus-in-event", focused)

    def command(source, _condition):
        line = source.readline()
        if not line:
            Gtk.main_quit()
            return False
        answer(
            line.strip(),
            lambda: buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True),
            lambda: buffer.set_text(""),
        )
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    view.grab_focus()
    window.present()
    Gtk.main()


if __name__ == "__main__":
    stalls = len(sys.argv) == 4 and sys.argv[1] == "tk" and sys.argv[2].isdigit() and sys.argv[3].isdigit()
    if not (len(sys.argv) == 2 and sys.argv[1] in ("tk", "gtk") or stalls) or not os.environ.get("DISPLAY"):
        sys.exit("usage: DISPLAY=:n typing_target.py tk [EVERY MS] | gtk")
    if sys.argv[1] == "gtk":
        run_gtk()
    else:
        run_tk(*(int(a) for a in sys.argv[2:]))
