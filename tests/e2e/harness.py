"""Processes of the end-to-end test: X displays with a window manager, D-Bus and accessibility
buses, the signaling server, the program instances and the helpers that drive them.

Every process is started by this module and ended by Harness.close(), which also ends whatever
those processes left behind (this process is made a child subreaper, so orphans come back to
it). Every wait polls a condition until a deadline; nothing sleeps for a fixed time.
"""
import ctypes
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
_libc = ctypes.CDLL(None, use_errno=True)

# Generous limits: the machine is small and shared.
DEFAULT_WAIT = float(os.environ.get("CORVANE_E2E_WAIT", "60"))


class Failure(AssertionError):
    pass


def _die_with_parent():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def wait_until(what, condition, timeout=DEFAULT_WAIT, interval=0.2):
    """Polls condition() until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except Failure:
            raise
        except Exception as e:  # a transient error counts as "not yet"
            last_error = e
        if time.monotonic() >= deadline:
            raise Failure("timed out after %.0f s waiting for %s%s" %
                          (timeout, what, "" if last_error is None else " (last error: %s)" % last_error))
        time.sleep(interval)


def log(*args):
    print("[%7.2f]" % (time.monotonic() - _START), *args, flush=True)


_START = time.monotonic()


class LineClient:
    """A helper process that answers one JSON line per request line."""

    def __init__(self, harness, label, argv, env, stderr_path):
        self.label = label
        self.proc = harness.spawn(label, argv, env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr_path=stderr_path)
        self.stderr_path = stderr_path
        ready = self._read(60)
        if not ready.get("ready"):
            raise Failure("%s did not start: %s" % (label, ready))

    def _read(self, timeout):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise Failure("%s gave no answer within %.0f s (stderr: %s)" %
                              (self.label, timeout, tail(self.stderr_path)))
            readable, _, _ = select.select([fd], [], [], remaining)
            if readable:
                line = self.proc.stdout.readline()
                if not line:
                    raise Failure("%s ended (stderr: %s)" % (self.label, tail(self.stderr_path)))
                return json.loads(line)

    def request(self, line, timeout):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        return self._read(timeout)


class Probe(LineClient):
    """The X helper on one display: XTest input, clipboard, pattern window, window list."""

    def __init__(self, harness, label, binary, env, stderr_path, target=False):
        super().__init__(harness, label, [binary] + (["--target"] if target else []), env, stderr_path)

    def cmd(self, *words, timeout=30):
        reply = self.request(" ".join(str(w) for w in words), timeout)
        if reply.get("error") or reply.get("ok") is False:
            raise Failure("%s %s: %s" % (self.label, words[0], reply))
        return reply

    def move(self, x, y):
        self.cmd("move", int(round(x)), int(round(y)))

    def click(self, x, y, button=1):
        self.move(x, y)
        self.cmd("click", button)

    def type(self, text):
        self.cmd("type", text.encode().hex())

    def combo(self, keys):
        self.cmd("combo", keys)

    def events(self):
        return self.cmd("events")["events"]

    def clip_set(self, text):
        self.cmd("clipset", text.encode().hex())

    def clip_get(self):
        return self.cmd("clipget")["text"]

    def windows(self):
        return self.cmd("windows")["windows"]

    def find_pattern(self):
        return self.cmd("find", timeout=60)["blocks"]


class Agent(LineClient):
    """The accessibility agent of one instance (see atspi_agent.py)."""

    def call(self, op, timeout=None, **req):
        req["op"] = op
        wait = float(req.get("timeout", 0))
        return self.request(json.dumps(req), (timeout or 0) + wait + 60)

    def find(self, name=None, role=None, timeout=DEFAULT_WAIT, **kw):
        reply = self.call("find", name=name, role=role, timeout=timeout, **kw)
        if not reply.get("ok"):
            raise Failure("%s: no %s %r on screen after %.0f s\n%s" %
                          (self.label, role or "widget", name, timeout, self.dump()))
        return reply["node"]

    def exists(self, name=None, role=None, **kw):
        return bool(self.call("all", name=name, role=role, **kw).get("nodes"))

    def all(self, name=None, role=None, **kw):
        return self.call("all", name=name, role=role, **kw).get("nodes", [])

    def press(self, name=None, role=None, timeout=DEFAULT_WAIT, **kw):
        reply = self.call("press", name=name, role=role, timeout=timeout, **kw)
        if not reply.get("ok"):
            raise Failure("%s: cannot press %s %r: %s\n%s" %
                          (self.label, role or "widget", name, reply.get("error"), self.dump()))
        return reply

    def set_text(self, name, text, role=("text", "password text", "entry", "paragraph"), timeout=DEFAULT_WAIT,
                 **kw):
        reply = self.call("settext", name=name, role=role, text=text, timeout=timeout, **kw)
        if not reply.get("ok"):
            raise Failure("%s: cannot type into %r: %s\n%s" %
                          (self.label, name, reply.get("error"), self.dump()))
        return reply

    def click(self, name=None, role=None, timeout=DEFAULT_WAIT, **kw):
        """A real pointer click in the middle of the widget, for controls whose accessible
        action differs from a click (a checkable button's "Toggle" emits no click)."""
        node = self.find(name, role, timeout, **kw)
        x, y, w, h = node["extents"]
        self.probe.click(x + w / 2, y + h / 2)
        return node

    def gone(self, name=None, role=None, timeout=DEFAULT_WAIT, **kw):
        wait_until("%s %r to go away on %s" % (role or "widget", name, self.label),
                   lambda: not self.exists(name, role, **kw), timeout)

    def dump(self):
        try:
            return self.call("dump").get("dump", "")
        except Failure as e:
            return "(no dump: %s)" % e


def tail(path, lines=40):
    try:
        with open(path, "rb") as f:
            data = f.read().decode(errors="replace").splitlines()
        return "\n".join(data[-lines:])
    except OSError:
        return "(no %s)" % path


class Harness:
    def __init__(self, work):
        self.work = work
        os.makedirs(work, exist_ok=True)
        self.procs = []  # (label, Popen)
        _libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def spawn(self, label, argv, env, stdin=subprocess.DEVNULL, stdout=None, stderr_path=None,
              pass_fds=()):
        stderr_path = stderr_path or self.path(label + ".log")
        err = open(stderr_path, "ab")
        out = stdout if stdout is not None else err
        proc = subprocess.Popen(argv, env=env, stdin=stdin, stdout=out, stderr=err, pass_fds=pass_fds,
                                preexec_fn=_die_with_parent)
        err.close()
        self.procs.append((label, proc))
        return proc

    def close(self):
        """Ends every process this test started, the latest first, and whatever they left."""
        for label, proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    proc.terminate()
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 10
        for label, proc in reversed(self.procs):
            try:
                proc.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        # Orphans (a D-Bus daemon of the accessibility bus, a registry daemon) came back to us.
        for _ in range(3):
            left = descendants(os.getpid())
            if not left:
                break
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            reap(2)
        reap(0)


def descendants(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def reap(timeout):
    deadline = time.monotonic() + timeout
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            if time.monotonic() >= deadline:
                return
            time.sleep(0.05)


class Desktop:
    """One X display (Xvfb) with openbox, an Italian keyboard, its own D-Bus session and
    accessibility bus, and the X helper."""

    def __init__(self, harness, label, size, probe_bin, target=False):
        self.harness = harness
        self.label = label
        r, w = os.pipe()
        harness.spawn(label + "-xvfb", ["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % size,
                                        "-noreset", "-nolisten", "tcp"], dict(os.environ), pass_fds=(w,))
        os.close(w)
        number = b""
        deadline = time.monotonic() + 60
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline:
                raise Failure("Xvfb for %s did not start: %s" % (label, tail(harness.path(label + "-xvfb.log"))))
            ready, _, _ = select.select([r], [], [], 1)
            if ready:
                chunk = os.read(r, 16)
                if not chunk:
                    raise Failure("Xvfb for %s ended: %s" % (label, tail(harness.path(label + "-xvfb.log"))))
                number += chunk
        os.close(r)
        self.display = ":" + number.decode().strip()
        self.size = size
        env = self.base_env()
        # Both displays type Italian, as the two users' keyboards would: the remote view sends
        # physical keys, so what a key means depends on the host's layout.
        subprocess.run(["setxkbmap", "-display", self.display, "-rules", "evdev", "-model", "pc105",
                        "-layout", "it"], check=True, env=env, timeout=60)
        harness.spawn(label + "-openbox", ["openbox", "--sm-disable"], env)
        wait_until("openbox on " + self.display, lambda: self._wm_running(env))

        dbus = harness.spawn(label + "-dbus", ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                             env, stdout=subprocess.PIPE)
        ready, _, _ = select.select([dbus.stdout], [], [], 60)
        if not ready:
            raise Failure("dbus-daemon for %s did not start" % label)
        self.bus = dbus.stdout.readline().decode().strip()
        env = self.env()
        harness.spawn(label + "-atspi", ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env)
        wait_until("accessibility bus of " + label, lambda: subprocess.run(
            ["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply", "/org/a11y/bus",
             "org.a11y.Bus.GetAddress"], env=env, capture_output=True, timeout=10).returncode == 0)
        self.probe = Probe(harness, label + "-probe", probe_bin, env, harness.path(label + "-probe.log"),
                           target=target)
        log("%s: display %s, D-Bus %s" % (label, self.display, self.bus))

    def _wm_running(self, env):
        out = subprocess.run(["xprop", "-display", self.display, "-root", "_NET_SUPPORTING_WM_CHECK"],
                             env=env, capture_output=True, text=True, timeout=10).stdout
        return "window id" in out

    def base_env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("DBUS_", "AT_SPI", "XDG_RUNTIME", "WAYLAND", "QT_QPA_PLATFORM"))}
        env["DISPLAY"] = self.display
        env.setdefault("LANG", "C.UTF-8")
        env["LC_ALL"] = "C.UTF-8"
        return env

    def env(self):
        env = self.base_env()
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        return env

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True,
                       env=self.env(), timeout=120, capture_output=True)
        return path


class Server:
    """The real corvane-server on a free loopback port, TLS with its development CA."""

    def __init__(self, harness, binary, settings=None):
        data = harness.path("server-data")
        os.makedirs(data, exist_ok=True)
        config = os.path.join(data, "config.json")
        with open(config, "w") as f:
            json.dump(dict({"iceServers": []}, **(settings or {})), f)
        self.log_path = harness.path("server.log")
        self.proc = harness.spawn("server", [binary, "--listen", "127.0.0.1:0", "--data", data,
                                             "--config", config, "--dev"], dict(os.environ),
                                  stderr_path=self.log_path)

        def listening():
            if self.proc.poll() is not None:
                raise Failure("corvane-server ended: " + tail(self.log_path))
            with open(self.log_path, errors="replace") as f:
                text = f.read()
            m = re.search(r"listening on (wss?://[^\s]+)", text)
            ca = re.search(r"development CA: (\S+)", text)
            return (m.group(1), ca.group(1) if ca else "") if m else None

        self.url, self.ca = wait_until("corvane-server to listen", listening)
        log("server at", self.url)


class Instance:
    """One corvane process on its own desktop, with its own HOME and profile."""

    def __init__(self, harness, desktop, label, corvane_bin, agent_script, server, env_overrides=None):
        self.harness = harness
        self.desktop = desktop
        self.label = label
        self.home = harness.path(label + "-home")
        self.profile = os.path.join(self.home, "profile")
        os.makedirs(self.profile, exist_ok=True)
        runtime = os.path.join(self.home, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        # The desktop's folder opener, replaced by one that writes down what it was asked to open
        # (these displays have no file manager).
        self.opened_path = os.path.join(self.home, "opened.txt")
        tools = os.path.join(self.home, "bin")
        os.makedirs(tools, exist_ok=True)
        opener = os.path.join(tools, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\necho \"$1\" >> '%s'\n" % self.opened_path)
        os.chmod(opener, 0o755)
        env = desktop.env()
        env["PATH"] = tools + os.pathsep + env.get("PATH", os.defpath)
        env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": runtime,
            "CORVANE_PROFILE": self.profile,
            "CORVANE_SERVER_URL": server.url,
            "CORVANE_SERVER_CA": server.ca,
            "CORVANE_ICE_ADDRESSES": "127.0.0.1",
            "CORVANE_INSTANCE_LABEL": label,
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
            "NO_AT_BRIDGE": "0",
        })
        # A desktop of another kind (Wayland) brings its own session settings.
        env.update(env_overrides or {})
        self.env = env
        self.log_path = harness.path(label + ".log")
        argv = [corvane_bin]
        if os.environ.get("CORVANE_E2E_GDB"):  # a crash leaves its backtrace in the log
            argv = ["gdb", "-batch", "-ex", "run", "-ex", "thread apply all bt 30", "--args"] + argv
        self.proc = harness.spawn(label, argv, env, stderr_path=self.log_path)
        self.agent = Agent(harness, label + "-agent", ["/usr/bin/python3", agent_script], desktop.env(),
                           harness.path(label + "-agent.log"))
        self.agent.probe = desktop.probe
        wait_until("%s on its accessibility bus" % label, self._registered)

    def _registered(self):
        if self.proc.poll() is not None:
            raise Failure("%s ended with %s:\n%s" % (self.label, self.proc.returncode, tail(self.log_path)))
        return self.agent.call("ping").get("ok")

    def alive(self):
        if self.proc.poll() is not None:
            raise Failure("%s ended with %s:\n%s" % (self.label, self.proc.returncode, tail(self.log_path)))

    @property
    def downloads(self):
        return os.path.join(self.home, "Downloads")

    def opened(self):
        """The folders the program asked the desktop to open, in order."""
        try:
            with open(self.opened_path) as f:
                return [line.rstrip("\n") for line in f if line.strip()]
        except FileNotFoundError:
            return []


def set_unattended_password(h, password):
    """The host's user sets an unattended-access password in the settings (h: its agent)."""
    h.press("Impostazioni", ("push button", "tool button"))
    h.find("Impostazioni", "dialog")
    h.press("Imposta password", "push button", within="Impostazioni")
    h.find("Accesso non presidiato", "dialog")
    h.set_text("Nuova password", password, within="Accesso non presidiato")
    h.set_text("Ripeti la password", password, within="Accesso non presidiato")
    h.press("Salva", "push button", within="Accesso non presidiato")
    h.gone("Accesso non presidiato", "dialog")
    h.find("Cambia password", "push button", within="Impostazioni")
    h.press("Chiudi", "push button", within="Impostazioni")
    h.gone("Impostazioni", "dialog")
    h.find("Accesso non presidiato attivo", "push button")


class Timeout(BaseException):
    pass


def run_journey(make, parser, limit, prefix):
    """Parses the command line (--work is emptied first), bounds the whole run with SIGALRM and
    SIGTERM, and exits with what make(args).run() returns."""
    parser.add_argument("--work", default=None)
    parser.add_argument("--stop-after", default=None, help="a step's name: stop there and show both screens")
    args = parser.parse_args()
    if args.work is None:
        args.work = tempfile.mkdtemp(prefix=prefix)
    elif os.path.isdir(args.work):
        shutil.rmtree(args.work)
    log("work folder", args.work)

    def overall(signum, frame):
        raise Timeout("the journey took longer than %d s" % limit)

    signal.signal(signal.SIGALRM, overall)
    signal.signal(signal.SIGTERM, overall)
    signal.alarm(limit)
    sys.exit(make(args).run())


def copy_if(path, target_dir, name):
    if target_dir:
        os.makedirs(target_dir, exist_ok=True)
        shutil.copyfile(path, os.path.join(target_dir, name))


def stderr(*args):
    print(*args, file=sys.stderr, flush=True)
