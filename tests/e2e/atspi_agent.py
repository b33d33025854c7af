#!/usr/bin/python3
"""The hands and eyes of the end-to-end test on one program's accessibility bus.

Runs in the D-Bus session of one program instance (the accessibility bus is found through it)
and answers JSON requests, one per line on standard input, with one JSON line on standard output:
find widgets by role and accessible name, press them, set and read their texts, list what is on
screen. One agent per instance, because a process reaches a single accessibility bus.
"""
import json
import re
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402
import pyatspi  # noqa: E402

APP_NAMES = ("corvane", "Corvane")


def log(*args):
    print("atspi-agent:", *args, file=sys.stderr, flush=True)


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name in APP_NAMES:
            try:
                app.set_cache_mask(Atspi.Cache.NONE)
            except Exception:  # older libatspi: clear the cache on every walk instead
                pass
            return app
    return None


def role(node):
    try:
        return node.getRoleName()
    except Exception:
        return ""


def name(node):
    try:
        return node.name or ""
    except Exception:
        return ""


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def text_of(node):
    try:
        t = node.queryText()
        return t.getText(0, t.characterCount)
    except Exception:
        return None


def description(node):
    try:
        return node.description or ""
    except Exception:
        return ""


def states(node):
    try:
        return [pyatspi.stateToString(s) for s in node.getState().getStates()]
    except Exception:
        return []


def extents(node):
    try:
        e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return [e.x, e.y, e.width, e.height]
    except Exception:
        return None


def describe(node, with_text=True):
    d = {"name": name(node), "role": role(node), "description": description(node), "extents": extents(node),
         "states": states(node)}
    if with_text:
        d["text"] = text_of(node)
    return d


def walk(node, only_showing=True, depth=0):
    """Depth-first over the tree, skipping subtrees that are not on screen."""
    if depth > 60:
        return
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        if child is None:
            continue
        if only_showing and not showing(child):
            continue
        yield child
        yield from walk(child, only_showing, depth + 1)


def matcher(req):
    want_name = req.get("name")
    how = req.get("match", "exact")
    want_roles = req.get("role")
    if isinstance(want_roles, str):
        want_roles = [want_roles]
    pattern = re.compile(want_name) if (want_name is not None and how == "regex") else None
    want_text = req.get("content")
    want_description = req.get("description") or []
    if isinstance(want_description, str):
        want_description = [want_description]

    def ok(node):
        if want_roles and role(node) not in want_roles:
            return False
        if want_name is not None:
            n = name(node)
            if how == "exact" and n != want_name:
                return False
            if how == "contains" and want_name not in n:
                return False
            if pattern is not None and not pattern.search(n):
                return False
        if want_text is not None:
            t = text_of(node) or ""
            if want_text not in t:
                return False
        if want_description:
            d = description(node)
            if not all(part in d for part in want_description):
                return False
        return True

    return ok


def scope(app, req):
    """The subtree to search: the application, or one of its windows by name."""
    within = req.get("within")
    if not within:
        return app
    windows = [app.getChildAtIndex(i) for i in range(app.childCount)]
    windows = [w for w in windows if w is not None and showing(w)]
    for w in windows:
        if name(w) == within:
            return w
    for w in windows:
        if within in name(w):
            return w
    return None


def find_all(req):
    app = application()
    if app is None:
        return []
    root = scope(app, req)
    if root is None:
        return []
    ok = matcher(req)
    return [n for n in walk(root, not req.get("hidden", False)) if ok(n)]


def find(req):
    """Waits until a matching node is on screen; returns it or None."""
    deadline = time.monotonic() + float(req.get("timeout", 30))
    index = int(req.get("index", 0))
    while True:
        try:
            nodes = find_all(req)
        except Exception as e:  # the tree changes under us; look again
            log("walk failed:", e)
            nodes = []
        if -len(nodes) <= index < len(nodes):
            return nodes[index]
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.25)


def do_action(node, preferred):
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    for want in preferred:
        for i, n in enumerate(names):
            if n.lower() == want.lower():
                action.doAction(i)
                return n
    if names:
        action.doAction(0)
        return names[0]
    raise RuntimeError("no action on %s" % role(node))


def dump():
    app = application()
    if app is None:
        return "(no application on the accessibility bus)"
    lines = []

    def rec(node, depth):
        try:
            count = node.childCount
        except Exception:
            return
        for i in range(count):
            try:
                c = node.getChildAtIndex(i)
            except Exception:
                continue
            if c is None or not showing(c):
                continue
            t = text_of(c)
            lines.append("%s%s %r%s %s" % ("  " * depth, role(c), name(c),
                                          "" if t in (None, "", name(c)) else " text=%r" % t,
                                          extents(c)))
            if depth < 40:
                rec(c, depth + 1)

    rec(app, 0)
    return "\n".join(lines)


def handle(req):
    op = req["op"]
    if op == "ping":
        return {"ok": application() is not None}
    if op == "dump":
        return {"ok": True, "dump": dump()}
    if op == "all":
        return {"ok": True, "nodes": [describe(n) for n in find_all(req)]}
    node = find(req)
    if node is None:
        return {"ok": False, "error": "not found"}
    if op == "find":
        return {"ok": True, "node": describe(node)}
    if op == "press":
        used = do_action(node, req.get("actions", ["Press", "press", "click", "Toggle", "activate"]))
        return {"ok": True, "action": used, "node": describe(node, False)}
    if op == "settext":
        try:
            node.queryComponent().grabFocus()
        except Exception:
            pass
        ok = node.queryEditableText().setTextContents(req["text"])
        return {"ok": bool(ok), "node": describe(node)}
    if op == "focus":
        return {"ok": bool(node.queryComponent().grabFocus())}
    return {"ok": False, "error": "unknown op %s" % op}


def main():
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        req = json.loads(line)
        if req.get("op") == "quit":
            break
        try:
            reply = handle(req)
        except Exception as e:
            reply = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        print(json.dumps(reply), flush=True)


if __name__ == "__main__":
    main()
