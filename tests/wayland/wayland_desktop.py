"""A headless Wayland desktop for the hosting tests: its own D-Bus session, PipeWire with
WirePlumber, GNOME's compositor (mutter) without a GPU on one virtual monitor, the desktop portal
with its GNOME back end (started by the bus on first use), an accessibility bus, and the Qt
helper that shows the journey's pattern full screen and records what it receives.

Every process is started through the journey's harness, which ends them all by PID.
"""
import os
import re
import select
import shutil
import subprocess
import time

import harness
from harness import Failure, log, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
PORTAL_APP = "xdg-desktop-portal-gnome"


def without_realtime(text):
    """PipeWire's own configuration without the module that raises its priority: these machines
    are shared, and nothing here needs real time."""
    return re.sub(r"\{\s*name\s*=\s*libpipewire-module-rt\s*args\s*=\s*\{[^}]*\}\s*flags\s*=\s*\[[^\]]*\]\s*\}",
                  "", text)


class WaylandProbe(harness.LineClient):
    """The Qt helper on the Wayland desktop; answers like the X helper where the journey needs it."""

    def cmd(self, *words, timeout=30):
        reply = self.request(" ".join(str(w) for w in words), timeout)
        if reply.get("error"):
            raise Failure("%s %s: %s" % (self.label, words[0], reply))
        return reply

    def events(self):
        return self.cmd("events")["events"]

    def find_pattern(self):
        return self.cmd("find")["blocks"]


class WaylandDesktop:
    def __init__(self, h, label, size, probe_bin=None, keyboard="it"):
        self.harness = h
        self.label = label
        self.size = size
        root = h.path(label + "-session")
        shutil.rmtree(root, ignore_errors=True)
        self.runtime = os.path.join(root, "run")
        os.makedirs(self.runtime, mode=0o700)
        self.home = os.path.join(root, "home")
        config = os.path.join(self.home, ".config")
        for name, source in (("pipewire", "/usr/share/pipewire/pipewire.conf"),
                             ("wireplumber", "/usr/share/wireplumber/wireplumber.conf")):
            os.makedirs(os.path.join(config, name))
            with open(source) as f, open(os.path.join(config, name, name + ".conf"), "w") as out:
                out.write(without_realtime(f.read()))
        # The person's keyboard is Italian, as on the journey's X displays: a key code means what
        # the host's layout says, and the compositor types a key sym only through a key of its
        # layout. GNOME Shell sets the layout from the person's settings; bare mutter always
        # loads the "us" layout, so in this desktop's keyboard data "us" is the wanted one.
        xkb = os.path.join(root, "xkb")
        shutil.copytree("/usr/share/X11/xkb", xkb, symlinks=True)
        os.remove(os.path.join(xkb, "symbols", "us"))
        with open(os.path.join(xkb, "symbols", "us"), "w") as f:
            f.write('default partial alphanumeric_keys modifier_keys\nxkb_symbols "basic" {\n'
                    '    include "%s(basic)"\n};\n' % keyboard)

        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("DBUS_", "AT_SPI", "XDG_", "WAYLAND", "QT_QPA", "DISPLAY"))}
        env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": config,
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CURRENT_DESKTOP": "GNOME",
            "XDG_SESSION_TYPE": "wayland",
            "WAYLAND_DISPLAY": "wayland-0",
            "XKB_CONFIG_ROOT": xkb,
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
        })
        # Started before the bus: the services the bus starts (the portal) inherit it.
        dbus = h.spawn(label + "-dbus", ["dbus-daemon", "--session", "--nofork", "--print-address=1"], env,
                       stdout=subprocess.PIPE)
        ready, _, _ = select.select([dbus.stdout], [], [], 60)
        if not ready:
            raise Failure("dbus-daemon for %s did not start" % label)
        env["DBUS_SESSION_BUS_ADDRESS"] = dbus.stdout.readline().decode().strip()
        self._env = env
        started = time.monotonic()
        h.spawn(label + "-pipewire", ["pipewire"], env)
        h.spawn(label + "-wireplumber", ["wireplumber"], env)
        h.spawn(label + "-mutter", ["mutter", "--headless", "--virtual-monitor", "%dx%d" % size, "--wayland",
                                    "--no-x11", "--wayland-display=wayland-0"], env)
        socket = os.path.join(self.runtime, "wayland-0")
        wait_until("mutter on %s" % label, lambda: os.path.exists(socket) and self.gdbus_ok(
            "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop"), timeout=90)
        h.spawn(label + "-atspi", ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env)
        wait_until("accessibility bus of " + label, lambda: subprocess.run(
            ["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply", "/org/a11y/bus",
             "org.a11y.Bus.GetAddress"], env=env, capture_output=True, timeout=10).returncode == 0)
        self.probe = None
        if probe_bin:
            probe_env = dict(env, QT_QPA_PLATFORM="wayland")
            self.probe = WaylandProbe(h, label + "-probe", [probe_bin], probe_env, h.path(label + "-probe.log"))
        log("%s: Wayland desktop %dx%d up in %.1f s" % (label, size[0], size[1], time.monotonic() - started))

    def gdbus_ok(self, name, path):
        return subprocess.run(["gdbus", "introspect", "--session", "-d", name, "-o", path], env=self._env,
                              capture_output=True, timeout=20).returncode == 0

    def env(self):
        return dict(self._env)

    def instance_env(self):
        """What a program on this desktop needs beyond the harness's own instance settings."""
        return {"XDG_RUNTIME_DIR": self.runtime, "QT_QPA_PLATFORM": "wayland", "XDG_SESSION_TYPE": "wayland",
                "XDG_CURRENT_DESKTOP": "GNOME", "WAYLAND_DISPLAY": "wayland-0"}

    def answer_portal(self, allow, timeout=60):
        """Answers the desktop's sharing dialog through its accessibility tree, as a person would
        click it."""
        argv = ["/usr/bin/python3", os.path.join(HERE, "portal_dialog.py"), "allow" if allow else "deny",
                str(timeout)]
        done = subprocess.run(argv, env=self.env(), capture_output=True, text=True, timeout=timeout + 30)
        log("portal dialog:", done.stdout.strip().replace("\n", " | "))
        if done.returncode != 0:
            raise Failure("the portal's dialog was not answered: %s %s" % (done.stdout, done.stderr[-600:]))

    def close(self):
        doc = os.path.join(self.runtime, "doc")
        if os.path.ismount(doc):
            subprocess.run(["fusermount3", "-u", doc], capture_output=True, timeout=20)
