#!/usr/bin/python3
"""Answers the GNOME portal's screen-sharing dialog through AT-SPI: "allow" switches on remote
interaction, selects the first monitor and presses Share; "deny" presses Cancel.
Runs in the desktop's D-Bus session. Usage: portal_dialog.py allow|deny [timeout]"""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

APP = "xdg-desktop-portal-gnome"


def walk(node, depth=0):
    yield node
    if depth > 20:
        return
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from walk(child, depth + 1)


def dialog_nodes():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == APP:
            nodes = list(walk(app))
            if any(n.get_role() == Atspi.Role.FRAME for n in nodes):
                return nodes
    return None


def press(nodes, wanted):
    for n in nodes:
        if n.get_role() == Atspi.Role.PUSH_BUTTON and wanted in (n.get_name() or ""):
            print("press", repr(n.get_name()), Atspi.Action.do_action(n, 0), flush=True)
            return True
    return False


def main():
    allow = sys.argv[1] == "allow"
    deadline = time.time() + float(sys.argv[2] if len(sys.argv) > 2 else 60)
    while time.time() < deadline:
        nodes = dialog_nodes()
        if nodes:
            if not allow:
                if press(nodes, "Cancel"):
                    return 0
            else:
                for box in nodes:
                    if box.get_role() == Atspi.Role.CHECK_BOX and "remote interaction" in (box.get_name() or ""):
                        if not box.get_state_set().contains(Atspi.StateType.CHECKED):
                            print("switch on", repr(box.get_name()), Atspi.Action.do_action(box, 0), flush=True)
                for lst in nodes:
                    if lst.get_role() != Atspi.Role.LIST or not lst.get_child_count():
                        continue
                    first = lst.get_child_at_index(0)
                    if first is None or "remote interaction" in (first.get_name() or ""):
                        continue
                    print("select", repr(first.get_name()), Atspi.Selection.select_child(lst, 0), flush=True)
                time.sleep(0.3)
                if press(nodes, "Share"):
                    return 0
        time.sleep(0.3)
    print("no dialog", flush=True)
    return 1


sys.exit(main())
