#!/usr/bin/python3
"""A user's whole journey with two real instances of the program and the real server.

The host and the technician each run on a display of their own (Xvfb with openbox), with their
own HOME, profile, D-Bus session and accessibility bus. The test drives both from outside, as
their users would: widgets found by their accessible names and pressed or typed into through
AT-SPI, the pointer and keys through XTest. On the host display a test window shows a known
pattern and records what it receives; the technician's screen is searched for that pattern.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Failure, log, wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
HOST_SIZE = (1280, 800)
TECH_SIZE = (1600, 1000)
ID_PATTERN = r"^\d{3} \d{3} \d{3}$"
EMAIL = "tecnico@example.com"
PASSWORD = "una password lunga"
UNATTENDED_PASSWORD = "accesso-presidio-42"
TECH_CHAT = "Buongiorno, sono il tecnico: vedo il suo schermo"
HOST_CHAT = "Grazie, la aspettavo"
# Qt's own file dialog (there is no platform file dialog on these displays).
FILE_NAME_FIELD = r"^(File name|Nome file|Nome del file):?$"
OPEN_BUTTON = r"^&?(Open|Apri|Choose|Scegli)$"
# The whole run is bounded; CTest's own limit is above this, so cleanup always runs.
OVERALL_LIMIT = int(os.environ.get("CORVANE_E2E_LIMIT", "780"))


def fmt(nine):
    return "%s %s %s" % (nine[0:3], nine[3:6], nine[6:9])


def digits(text):
    return re.sub(r"\D", "", text)


class Journey:
    def __init__(self, args):
        self.args = args
        self.h = harness.Harness(args.work)
        self.shots = os.environ.get("CORVANE_E2E_SHOTS") or ""
        if self.shots and not os.path.isabs(self.shots):  # relative to the repository
            self.shots = os.path.join(HERE, "..", "..", self.shots)
        self.received = []
        self.durations = []
        self.mapping = None
        self.host_blocks = None

    # --- set-up --------------------------------------------------------------------------

    def start(self):
        h, a = self.h, self.args
        self.server = harness.Server(h, a.server)
        self.host_desk = harness.Desktop(h, "host", HOST_SIZE, a.probe, target=True)
        self.tech_desk = harness.Desktop(h, "technician", TECH_SIZE, a.probe)
        agent = os.path.join(HERE, "atspi_agent.py")
        self.host = harness.Instance(h, self.host_desk, "host", a.corvane, agent, self.server)
        self.tech = harness.Instance(h, self.tech_desk, "technician", a.corvane, agent, self.server)

    def own_id(self, inst):
        node = inst.agent.find(ID_PATTERN, "label", match="regex")
        return digits(node["name"])

    # --- helpers ----------------------------------------------------------------------------

    def host_events(self):
        """Everything the host's test window received since the last look, kept in order."""
        self.received.extend(self.host_desk.probe.events())
        return self.received

    def pattern_mapping(self):
        """Finds the host's pattern on the technician's screen and fits, per axis, the map from
        host pixels to technician pixels; None while the picture is not (yet) there."""
        if self.host_blocks is None:  # where the host's test window draws each block
            self.host_blocks = {b["name"]: b for b in self.host_desk.probe.find_pattern()}
        blocks = self.tech_desk.probe.find_pattern()
        for b in blocks:
            w, h = b["x1"] - b["x0"], b["y1"] - b["y0"]
            if b["count"] == 0 or w < 20 or h < 20 or b["count"] < 0.8 * w * h:
                return None
            for key in ("hx0", "hy0", "hx1", "hy1"):
                b[key] = self.host_blocks[b["name"]][key]
        fits = []
        for lo, hi, hlo, hhi in (("x0", "x1", "hx0", "hx1"), ("y0", "y1", "hy0", "hy1")):
            pairs = [(b[hlo], b[lo]) for b in blocks] + [(b[hhi], b[hi]) for b in blocks]
            n = len(pairs)
            mh = sum(p[0] for p in pairs) / n
            mt = sum(p[1] for p in pairs) / n
            a = sum((p[0] - mh) * (p[1] - mt) for p in pairs) / sum((p[0] - mh) ** 2 for p in pairs)
            b0 = mt - a * mh
            worst = max(abs(a * p[0] + b0 - p[1]) for p in pairs)
            if not 0.2 < a < 2 or worst > 3 + 0.01 * a * HOST_SIZE[0]:
                return None
            fits.append((a, b0))
        (ax, bx), (ay, by) = fits
        if abs(ax - ay) > 0.03 * ax:  # the picture keeps the host screen's proportions
            return None
        return fits

    def to_tech(self, hx, hy):
        (ax, bx), (ay, by) = self.mapping
        return ax * hx + bx, ay * hy + by

    def tolerance(self):
        # One technician pixel covers 1/scale host pixels; the video edges blur by a pixel or two.
        return 3 + 2.5 / self.mapping[0][0]

    def host_window(self):
        for w in self.host_desk.probe.windows():
            if w["name"].startswith("Corvane") and w["name"].endswith("host") and w["viewable"]:
                return w
        return None

    def is_panel(self):
        """The host window is the small floating panel in the top-right corner."""
        w = self.host_window()
        if w is None:
            return False
        sw = HOST_SIZE[0]
        # Narrow, against the top-right corner, above other windows; its height follows the chat.
        return (w["w"] <= 520 and w["x"] + w["w"] >= sw - 60 and w["y"] <= 60 and
                "_NET_WM_STATE_ABOVE" in w["state"])

    def tech_menu_open(self):
        """A pop-up menu is mapped on the technician's display (it is an override-redirect
        window, so it is not among the window manager's)."""
        return self.tech_desk.probe.cmd("popups")["count"] > 0

    def connect_to_host(self):
        t = self.tech.agent
        # Typed the way it is read out, with spaces: the card keeps only the digits.
        t.set_text("ID remoto", fmt(self.host_id))
        t.press("Connetti", "push button")

    def accept_on_host(self):
        h = self.host.agent
        h.find("Il dispositivo %s vuole vedere il tuo schermo." % fmt(self.tech_id), "label")
        h.find(EMAIL, "label", match="contains")
        h.press("Accetta", "push button")
        self.session_started = time.monotonic()

    def wait_connected(self):
        self.mapping = wait_until("the host's pattern in the technician's remote view",
                                  self.pattern_mapping, timeout=120, interval=0.5)
        log("remote view: host x -> %.3f x + %.1f, y -> %.3f y + %.1f" % (
            self.mapping[0][0], self.mapping[0][1], self.mapping[1][0], self.mapping[1][1]))

    # --- steps ------------------------------------------------------------------------------

    def step_both_registered(self):
        """Both instances show the nine-digit ID the server gave them, in the window whose
        title says which instance it is."""
        self.host_id = self.own_id(self.host)
        self.tech_id = self.own_id(self.tech)
        assert len(self.host_id) == 9 and len(self.tech_id) == 9
        assert self.host_id != self.tech_id, "two installations got the same ID"
        for desk, label in ((self.host_desk, "host"), (self.tech_desk, "technician")):
            titles = [w["name"] for w in desk.probe.windows()]
            assert any(t.startswith("Corvane") and t.endswith(label) for t in titles), titles
        log("host ID", self.host_id, "technician ID", self.tech_id)

    def step_no_autostart(self):
        """Each user declines the one-time offer to start at login."""
        for inst in (self.host, self.tech):
            inst.agent.press("No, grazie", "push button", within="Corvane")
        for inst in (self.host, self.tech):
            inst.agent.gone("Avviare Corvane all'accensione?", "label")
        # The technician works with a maximised window, the host's window stays as it opened.
        self.tech_desk.probe.cmd("maximize", "technician".encode().hex())

    def step_register_and_login(self):
        """The technician creates an account, logs out, and logs in again with it."""
        t = self.tech.agent
        t.press("Accedi", "push button")
        t.find("Account Corvane", ("dialog", "frame"))
        # The segment is checkable: its toggle action, what a screen reader uses, switches the form.
        t.press("Registrati", ("check box", "push button", "toggle button", "radio button", "page tab"),
                within="Account Corvane", actions=["Toggle"])
        t.set_text("Email", "  " + EMAIL + " ", within="Account Corvane")
        t.set_text("Password", PASSWORD, within="Account Corvane")
        t.set_text("Ripeti la password", PASSWORD, within="Account Corvane")
        t.press("Crea account", "push button", within="Account Corvane")
        t.gone("Account Corvane", ("dialog", "frame"))
        # Logged in: the header shows the account's avatar, named by the e-mail. Its menu opens
        # and logs out through the accessibility bus alone, as with a screen reader.
        t.press(EMAIL, ("push button", "tool button", "menu button"))
        t.press("Esci", "menu item")
        t.gone("Esci", "menu item")
        assert not self.tech_menu_open(), "the account menu stayed open after its entry was pressed"
        t.press("Accedi", "push button")
        t.find("Account Corvane", ("dialog", "frame"))
        t.set_text("Email", EMAIL, within="Account Corvane")
        t.set_text("Password", PASSWORD, within="Account Corvane")
        t.press("Accedi", "push button", within="Account Corvane")
        t.gone("Account Corvane", ("dialog", "frame"))
        t.find(EMAIL, ("push button", "tool button", "menu button"))

    def step_connect_with_consent(self):
        """The technician connects to the host's ID; the host's user accepts in the consent
        dialog; the technician sees the host's screen."""
        self.connect_to_host()
        self.tech.agent.find("In attesa che l'utente remoto accetti…", "label")
        self.accept_on_host()
        self.host.agent.gone("Richiesta di assistenza", ("dialog", "label"))
        self.wait_connected()

    def step_host_panel(self):
        """The host's window has turned into the floating panel that names the technician."""
        wait_until("the host window to become the panel", self.is_panel)
        h = self.host.agent
        h.find("Tecnico collegato", "label")
        h.find(EMAIL, "label")
        h.find("ID " + fmt(self.tech_id), "label")
        h.find("Controllo attivo", "label")
        # The person switches remote control off and on again with the switch's toggle action.
        switch_roles = ("check box", "toggle button", "push button")
        h.press("Controllo attivo", switch_roles, actions=["Toggle"])
        h.find("Solo visione", "label")
        h.press("Solo visione", switch_roles, actions=["Toggle"])
        h.find("Controllo attivo", "label")

    def step_screenshot(self):
        """The picture of a live session for the README: the technician's view of the host's
        screen with the chat, and the host's panel."""
        tech = self.tech_desk.screenshot(self.h.path("live-technician.png"))
        host = self.host_desk.screenshot(self.h.path("live-host.png"))
        both = self.h.path("live-session.png")
        subprocess.run(["convert", "(", tech, "-resize", "x800", ")", "(", host, "-resize", "x800", ")",
                        "-bordercolor", "#2b2b2b", "-border", "8", "+append", both],
                       check=True, timeout=120, capture_output=True)
        if self.shots:
            os.makedirs(self.shots, exist_ok=True)
            shutil.copyfile(both, os.path.join(self.shots, "live-session.png"))
        log("screenshot of the live session:", both)

    # Where the pointer goes on the host's screen, and a click inside the yellow block.
    POINTER_SPOTS = ((160, 150), (760, 700), (420, 440))
    CLICK_SPOT = (300, 650)

    def step_pointer(self):
        """Moving over the remote view moves the host's pointer to the same place of its
        screen; a click lands there too."""
        self.received = []
        probe = self.tech_desk.probe
        tol = self.tolerance()
        for hx, hy in self.POINTER_SPOTS:
            probe.move(*self.to_tech(hx, hy))

            def arrived():
                moves = [e for e in self.host_events() if e["t"] == "motion"]
                return moves and abs(moves[-1]["x"] - hx) <= tol and abs(moves[-1]["y"] - hy) <= tol

            wait_until("the host pointer at (%d, %d)" % (hx, hy), arrived)
        hx, hy = self.CLICK_SPOT
        probe.click(*self.to_tech(hx, hy))

        def clicked():
            ev = self.host_events()
            presses = [e for e in ev if e["t"] == "press" and e["b"] == 1]
            releases = [e for e in ev if e["t"] == "release" and e["b"] == 1]
            return presses and releases

        wait_until("a click on the host's test window", clicked)
        press = [e for e in self.received if e["t"] == "press"][-1]
        assert abs(press["x"] - hx) <= tol and abs(press["y"] - hy) <= tol, (press, hx, hy, tol)

    def step_typing(self):
        """Keys typed on the technician's keyboard arrive as the same text on the host,
        accented letters and the euro sign included."""
        text = "Ciao àé€ 42"
        self.received = []
        self.tech_desk.probe.type(text)

        def typed():
            got = "".join(e["text"] for e in self.host_events() if e["t"] == "key")
            return got if len(got) >= len(text) else None

        got = wait_until("the typed text on the host", typed)
        assert got == text, "host received %r, expected %r" % (got, text)

    def step_chat(self):
        """A chat message each way."""
        t, h = self.tech.agent, self.host.agent
        # A checkable button: its toggle action opens the chat as a click does.
        t.press("Chat con l'utente", ("check box", "push button", "toggle button", "tool button"),
                actions=["Toggle"])
        t.set_text("Scrivi un messaggio…", TECH_CHAT)
        t.press("Invia", ("push button", "tool button"))
        # The host's panel opens its chat by itself for a message from the technician.
        h.find(TECH_CHAT, match="contains", role=None)
        h.set_text("Scrivi un messaggio…", HOST_CHAT)
        h.press("Invia", ("push button", "tool button"))
        t.find(HOST_CHAT, match="contains", role=None)

    def send_file(self, inst, button, name, size, receiver):
        folder = os.path.join(inst.home, "outgoing")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        a = inst.agent
        a.press(button, ("push button", "tool button"))
        a.find("File da inviare", ("dialog", "frame"))
        a.set_text(FILE_NAME_FIELD, path, within="File da inviare", match="regex")
        a.press(OPEN_BUTTON, "push button", within="File da inviare", match="regex")
        a.gone("File da inviare", ("dialog", "frame"))
        target = os.path.join(receiver.downloads, name)

        def arrived():
            if not os.path.exists(target) or os.path.getsize(target) != size:
                return False
            with open(target, "rb") as got, open(path, "rb") as sent:
                return got.read() == sent.read()

        wait_until("%s byte-identical in %s" % (name, receiver.downloads), arrived, timeout=120)

    def step_file_to_host(self):
        """A file the technician sends arrives byte-identical in the host's Downloads."""
        self.send_file(self.tech, "Invia file", "verbale-tecnico.bin", 3 * 1024 * 1024 + 17, self.host)

    def step_file_to_technician(self):
        """A file the host's user sends arrives byte-identical in the technician's Downloads;
        the technician opens its folder from the transfers list."""
        self.send_file(self.host, "Invia file al tecnico", "foto-errore.png", 700 * 1024 + 5, self.tech)
        self.tech.agent.press("Mostra nella cartella", ("push button", "tool button"), description="foto-errore.png")
        wait_until("the technician's Downloads opened", lambda: self.tech.opened() == [self.tech.downloads])

    def step_clipboard(self):
        """Text copied on either side can be pasted on the other."""
        for src, dst, text in ((self.host_desk, self.tech_desk, "Copiato dall'assistito: àé€"),
                               (self.tech_desk, self.host_desk, "Copiato dal tecnico: 123 456")):
            src.probe.clip_set(text)
            wait_until("%r in the %s clipboard" % (text, dst.label), lambda: dst.probe.clip_get() == text)

    def step_panel_and_back(self):
        """The host expands the panel to the normal window, with the session bar, and reduces
        it to the panel again."""
        h = self.host.agent
        h.press("Mostra Corvane", ("push button", "tool button"))
        wait_until("the host window to leave panel mode", lambda: not self.is_panel())
        h.find("Il tuo schermo è condiviso con " + EMAIL, "label")
        h.press("Riduci a pannello", ("push button", "tool button"))
        wait_until("the host window to become the panel again", self.is_panel)
        h.find("Tecnico collegato", "label")

    def step_technician_hangs_up(self):
        """The technician hangs up: both sides return to their home page and the host's window
        to its normal size."""
        self.tech.agent.press("Disconnetti", "push button")
        self.durations.append(time.monotonic() - self.session_started)
        wait_until("the host window to leave panel mode", lambda: not self.is_panel())
        self.host.agent.find("Il tuo ID", "label")
        self.tech.agent.find("ID remoto", "text")

    def step_host_hangs_up(self):
        """A second session, accepted again; this time the host's user ends it from the
        panel, and the technician's page closes."""
        self.connect_to_host()
        self.accept_on_host()
        self.wait_connected()
        wait_until("the host window to become the panel", self.is_panel)
        self.host.agent.press("Disconnetti", "push button")
        self.durations.append(time.monotonic() - self.session_started)
        self.tech.agent.find("ID remoto", "text")
        wait_until("the host window to leave panel mode", lambda: not self.is_panel())

    def step_devices_and_history(self):
        """The technician's devices panel lists the host; its menu, opened through the
        accessibility bus, shows the device's history; the whole history holds both sessions with
        their durations (the CSV copy gives them to the tenth of a minute)."""
        t = self.tech.agent
        t.find(role=("list item", "table cell"), description=fmt(self.host_id))
        t.press(role=("list item", "table cell"), description=fmt(self.host_id), actions=["ShowMenu", "showMenu"])
        t.press("Storico sessioni", "menu item")
        t.gone("Storico sessioni", "menu item")
        t.find("%d sessioni" % len(self.durations), "label", within="Storico · ", timeout=30)
        t.press("Chiudi", "push button", within="Storico · ")
        t.gone("Storico · ", "dialog", match="contains")
        t.press("Ore di assistenza", ("push button", "tool button"))
        t.find("Ore di assistenza", "dialog")
        t.find("%d sessioni" % len(self.durations), "label", within="Ore di assistenza")
        t.press("Copia CSV", "push button", within="Ore di assistenza")

        def csv_lines():
            text = self.tech_desk.probe.clip_get() or ""
            lines = [l for l in text.split("\n") if l.split(";")[1:2] == [self.host_id]]
            return lines if len(lines) == len(self.durations) else None

        lines = wait_until("the session history as CSV on the clipboard", csv_lines)
        for line, measured in zip(lines, self.durations):  # the CSV lists the oldest first
            fields = line.split(";")
            minutes = float(fields[4].replace(",", "."))
            assert abs(minutes * 60 - measured) <= 10, "recorded %s min, measured %.1f s" % (fields[4], measured)
            assert fields[5] == "consenso", line
        t.press("Chiudi", "push button", within="Ore di assistenza")
        t.gone("Ore di assistenza", "dialog")

    def step_unattended_password(self):
        """The host's user sets an unattended-access password in the settings."""
        harness.set_unattended_password(self.host.agent, UNATTENDED_PASSWORD)

    def step_unattended_connect(self):
        """The technician connects with the password instead of consent and has it saved in
        the address book; nobody touches the host."""
        self.connect_to_host()
        t = self.tech.agent
        t.set_text("Password", UNATTENDED_PASSWORD)
        box = t.find("Memorizza nella mia rubrica", "check box")
        assert "checked" in box["states"], box
        t.press("Collegati", "push button")
        self.session_started = time.monotonic()
        self.wait_connected()
        wait_until("the host window to become the panel", self.is_panel)
        self.host.agent.gone("Richiesta di assistenza", "dialog")
        t.press("Disconnetti", "push button")
        t.find("ID remoto", "text")
        wait_until("the host window to leave panel mode", lambda: not self.is_panel())

    def step_saved_credential(self):
        """Connecting again needs neither the password nor the host's consent."""
        # The saved credential shows as the key on the host's row of the devices panel.
        self.tech.agent.find(role=("list item", "table cell"),
                             description=[fmt(self.host_id), "Password di accesso salvata"])
        self.connect_to_host()
        self.wait_connected()
        wait_until("the host window to become the panel", self.is_panel)
        self.host.agent.press("Disconnetti", "push button")
        self.tech.agent.find("ID remoto", "text")
        wait_until("the host window to leave panel mode", lambda: not self.is_panel())

    STEPS = [
        step_both_registered,
        step_no_autostart,
        step_register_and_login,
        step_connect_with_consent,
        step_host_panel,
        step_pointer,
        step_typing,
        step_file_to_host,
        step_file_to_technician,
        step_clipboard,
        step_chat,
        step_screenshot,
        step_panel_and_back,
        step_technician_hangs_up,
        step_host_hangs_up,
        step_devices_and_history,
        step_unattended_password,
        step_unattended_connect,
        step_saved_credential,
    ]

    # --- running -------------------------------------------------------------------------

    def evidence(self):
        """On failure: both screens, both accessibility trees, the logs' ends."""
        for name in ("host_desk", "tech_desk"):
            desk = getattr(self, name, None)
            if desk is None:
                continue
            try:
                path = desk.screenshot(self.h.path("failure-%s.png" % desk.label))
                log("screenshot:", path)
            except Exception as e:
                log("no screenshot of", desk.label, e)
        for name in ("host", "tech"):
            inst = getattr(self, name, None)
            if inst is None:
                continue
            log("--- accessibility tree of %s ---\n%s" % (inst.label, inst.agent.dump()))
            log("--- end of %s's log ---\n%s" % (inst.label, harness.tail(inst.log_path, 60)))
        if getattr(self, "server", None):
            log("--- end of the server's log ---\n%s" % harness.tail(self.server.log_path, 30))

    def run(self):
        try:
            self.start()
            for step in self.STEPS:
                log("step:", step.__name__[5:], "-", (step.__doc__ or "").split("\n")[0])
                for inst in (self.host, self.tech):
                    inst.alive()
                step(self)
                if step.__name__[5:] == self.args.stop_after:
                    self.evidence()
                    break
            log("journey passed")
            return 0
        except BaseException as e:
            log("FAILED:", "".join(traceback.format_exception(e)))
            try:
                self.evidence()
            except BaseException as inner:
                log("collecting evidence failed:", inner)
            return 1
        finally:
            self.h.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvane", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--probe", required=True)
    harness.run_journey(Journey, parser, OVERALL_LIMIT, "corvane-e2e-")


if __name__ == "__main__":
    main()
