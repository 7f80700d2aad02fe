#!/usr/bin/python3
# Answers the desktop portal's remote desktop dialog (GNOME's "Remote desktop" window) through the accessibility
# interface, as a screen reader user would: "allow" switches on "Allow remote interaction" and clicks Share, "refuse"
# clicks Cancel. Waits up to 60 s for the dialog (a busy computer starts the portal slowly); prints "answered" or
# exits with 1 and what it saw.
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def find(acc, test, depth=0):
    if acc is None or depth > 30:
        return None
    if test(acc):
        return acc
    for i in range(acc.get_child_count()):
        found = find(acc.get_child_at_index(i), test, depth + 1)
        if found:
            return found
    return None


def dialog():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == "xdg-desktop-portal-gnome":
            window = find(app, lambda a: a.get_role() == Atspi.Role.FRAME and a.get_name() == "Remote desktop")
            if window is not None and window.get_state_set().contains(Atspi.StateType.VISIBLE):
                return window
    return None


def has(acc, state):
    return acc.get_state_set().contains(state)


def act(acc, name):
    for i in range(acc.get_n_actions()):
        if acc.get_action_name(i) == name:
            return acc.do_action(i)
    raise SystemExit(f"no {name} action on {acc.get_name()!r}")


def button(window, label):
    return find(window, lambda a: a.get_role() == Atspi.Role.PUSH_BUTTON and label in a.get_name().split())


end = time.monotonic() + 60
window = None
while window is None:
    if time.monotonic() > end:
        sys.exit("no remote desktop dialog appeared")
    window = dialog()
    if window is None:
        time.sleep(0.05)

if sys.argv[1] == "refuse":
    act(button(window, "Cancel"), "click")
else:
    switch = find(window, lambda a: a.get_role() == Atspi.Role.CHECK_BOX)
    if not has(switch, Atspi.StateType.CHECKED):
        act(switch, "toggle")
    share = button(window, "Share")
    while not has(share, Atspi.StateType.SENSITIVE):
        if time.monotonic() > end:
            sys.exit("Share never became clickable")
        time.sleep(0.05)
    act(share, "click")
print("answered", flush=True)
