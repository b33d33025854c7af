#!/usr/bin/python3
"""The journey with the host on a Wayland desktop: the real program hosts a headless GNOME
session (mutter, PipeWire, the desktop portal) and a real technician program on Xvfb helps it.

The host's screen reaches the technician through the portal's PipeWire stream and input goes back
through the portal's remote-desktop session; the portal's own dialog is answered through its
accessibility tree, as the person would click it. A Qt window on the Wayland desktop shows the
journey's pattern and records what it receives.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness  # noqa: E402
import journey  # noqa: E402
from harness import log, wait_until  # noqa: E402
from wayland_desktop import WaylandDesktop  # noqa: E402

# The technician's key code of Shift_L on Xvfb's evdev keymap.
TECH_SHIFT = 50
# The viewer's texts for the host's refusals.
SCREEN_DECLINED = "La condivisione è stata rifiutata sul computer remoto"
UNATTENDED_UNAVAILABLE = "Il computer remoto (Wayland) non consente l'accesso non presidiato"
PORTAL_WAIT = "Consenti la condivisione nella finestra del desktop"
OVERALL_LIMIT = int(os.environ.get("CORVANE_E2E_LIMIT", "780"))


class WaylandJourney(journey.Journey):
    # A Wayland client cannot place itself: the host's panel stays in the top-left corner, over
    # the pattern window there, so the pointer goes elsewhere.
    POINTER_SPOTS = ((700, 150), (760, 700), (420, 440))
    def start(self):
        h, a = self.h, self.args
        self.server = harness.Server(h, a.server)
        self.host_desk = WaylandDesktop(h, "host", journey.HOST_SIZE, a.wprobe)
        self.tech_desk = harness.Desktop(h, "technician", journey.TECH_SIZE, a.probe)
        agent = os.path.join(HERE, "..", "e2e", "atspi_agent.py")
        self.host = harness.Instance(h, self.host_desk, "host", a.corvane, agent, self.server,
                                     env_overrides=self.host_desk.instance_env())
        self.tech = harness.Instance(h, self.tech_desk, "technician", a.corvane, agent, self.server)

    def is_panel(self):
        # A Wayland client cannot place itself: the panel shows in its content only.
        return self.host.agent.exists("Tecnico collegato", "label")

    def host_held(self):
        """Buttons and keys pressed on the host's test window and not released (so far)."""
        held = {}
        for e in self.host_events():
            if e["t"] in ("press", "release"):
                held["b%d" % e["b"]] = e["t"] == "press"
            elif e["t"] in ("key", "keyup"):
                held["k%d" % e["code"]] = e["t"] == "key"
        return sorted(k for k, down in held.items() if down)

    # --- steps ------------------------------------------------------------------------------

    def step_both_registered(self):
        """Both instances show the nine-digit ID the server gave them; the host's log says it
        chose the Wayland way."""
        self.host_id = self.own_id(self.host)
        self.tech_id = self.own_id(self.tech)
        assert len(self.host_id) == 9 and len(self.tech_id) == 9 and self.host_id != self.tech_id
        with open(self.host.log_path, errors="replace") as f:
            text = f.read()
        assert "desktop session Wayland" in text, harness.tail(self.host.log_path)
        with open(self.tech.log_path, errors="replace") as f:
            assert "desktop session X11" in f.read(), harness.tail(self.tech.log_path)

    def step_no_autostart(self):
        """Each user declines the one-time offer to start at login."""
        for inst in (self.host, self.tech):
            inst.agent.press("No, grazie", "push button", within="Corvane")

    def accept_on_host(self):
        # The technician has no account here: the request names only the device.
        h = self.host.agent
        h.find("Il dispositivo %s vuole vedere il tuo schermo." % journey.fmt(self.tech_id), "label")
        h.press("Accetta", "push button")
        self.session_started = time.monotonic()

    def approve_on_desktop(self, allow):
        self.host.agent.find(PORTAL_WAIT, "label", match="contains")
        self.host_desk.answer_portal(allow)

    def step_connect_through_portal(self):
        """The technician connects; the person accepts Corvane's request and then allows the
        sharing in the desktop's own dialog; the technician sees the Wayland screen."""
        self.connect_to_host()
        self.tech.agent.find("In attesa che l'utente remoto accetti…", "label")
        self.accept_on_host()
        self.approve_on_desktop(True)
        self.wait_connected()
        self.host.agent.gone(PORTAL_WAIT, "label", match="contains")
        self.host.agent.find("Tecnico collegato", "label")

    def step_released_at_hang_up(self):
        """A key and a button the technician still holds when hanging up are released on the
        Wayland desktop."""
        probe = self.tech_desk.probe
        # The transfers card of the file sent before covers that spot of the remote view.
        self.tech.agent.press("Nascondi i trasferimenti", "push button")
        self.tech.agent.gone("Trasferimenti", "list")
        # A click first gives the pattern window the keyboard (the chat had it).
        self.received = []
        probe.click(*self.to_tech(500, 650))
        wait_until("the click on the host", lambda: any(e["t"] == "release" for e in self.host_events()))
        self.received = []
        probe.cmd("keydown", TECH_SHIFT)
        probe.cmd("down", 1)
        wait_until("the held button and Shift on the host", lambda: len(self.host_held()) == 2)
        self.tech.agent.press("Disconnetti", "push button")
        self.tech.agent.find("ID remoto", "text")
        probe.cmd("up", 1)
        probe.cmd("keyup", TECH_SHIFT)
        wait_until("nothing held on the host after the hang-up", lambda: self.host_held() == [])
        self.host.agent.find("Il tuo ID", "label")

    def step_portal_refused(self):
        """The person accepts Corvane's request but refuses the desktop's dialog: the
        technician is told so, and the host is free again."""
        self.connect_to_host()
        self.accept_on_host()
        self.approve_on_desktop(False)
        self.tech.agent.find(SCREEN_DECLINED, match="contains", role=None)
        self.host.agent.gone(PORTAL_WAIT, "label", match="contains")

    def connect_with_password(self):
        self.connect_to_host()
        t = self.tech.agent
        t.set_text("Password", journey.UNATTENDED_PASSWORD)
        t.press("Collegati", "push button")

    def step_unattended_refused(self):
        """Without the opt-in, a correct unattended password cannot admit a session here:
        nobody answers at the computer, and the technician learns that someone must accept."""
        self.step_unattended_password()
        self.connect_with_password()
        self.host.agent.find("Richiesta di assistenza", ("dialog", "label"))
        self.tech.agent.find(UNATTENDED_UNAVAILABLE, match="contains", role=None, timeout=60)
        self.host.agent.gone("Richiesta di assistenza", ("dialog", "label"))

    def step_unattended_with_opt_in(self):
        """With GNOME's own interfaces allowed in the settings, the password admits the session
        without any dialog, and input works."""
        h = self.host.agent
        h.press("Impostazioni", ("push button", "tool button"))
        h.find("Impostazioni", "dialog")
        h.press("Consenti l'accesso non presidiato su GNOME (Wayland)", "check box", within="Impostazioni")
        h.press("Chiudi", "push button", within="Impostazioni")
        h.gone("Impostazioni", "dialog")
        self.connect_with_password()
        self.wait_connected()
        self.step_pointer()
        self.tech.agent.press("Disconnetti", "push button")
        self.tech.agent.find("ID remoto", "text")

    STEPS = [
        step_both_registered,
        step_no_autostart,
        step_connect_through_portal,
        journey.Journey.step_pointer,
        journey.Journey.step_typing,
        journey.Journey.step_file_to_host,
        journey.Journey.step_chat,
        step_released_at_hang_up,
        step_portal_refused,
        step_unattended_refused,
        step_unattended_with_opt_in,
    ]

    def evidence(self):
        try:
            self.tech_desk.screenshot(self.h.path("failure-technician.png"))
        except Exception as e:
            log("no screenshot:", e)
        for inst in (getattr(self, "host", None), getattr(self, "tech", None)):
            if inst is not None:
                log("--- accessibility tree of %s ---\n%s" % (inst.label, inst.agent.dump()))
                log("--- end of %s's log ---\n%s" % (inst.label, harness.tail(inst.log_path, 60)))
        if getattr(self, "host_desk", None):
            for name in ("host-mutter.log", "host-dbus.log"):
                log("--- end of %s ---\n%s" % (name, harness.tail(self.h.path(name), 20)))

    def run(self):
        try:
            return super().run()
        finally:
            if getattr(self, "host_desk", None):
                self.host_desk.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvane", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--wprobe", required=True)
    harness.run_journey(WaylandJourney, parser, OVERALL_LIMIT, "corvane-wayland-")


if __name__ == "__main__":
    main()
