#!/usr/bin/python3
# A real window to type into: a Tk text widget ("tk") or a GTK 3 text view ("gtk") on $DISPLAY.
# It takes the keyboard focus itself, prints "ready" once it has it, then answers one line per command on
# standard input: "text" prints the text so far as a JSON string (ASCII only), "clear" empties it and prints "ok".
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


def run_tk():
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
    if len(sys.argv) != 2 or sys.argv[1] not in ("tk", "gtk") or not os.environ.get("DISPLAY"):
        sys.exit("usage: DISPLAY=:n typing_target.py tk|gtk")
    run_tk() if sys.argv[1] == "tk" else run_gtk()
