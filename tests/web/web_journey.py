#!/usr/bin/python3
"""A technician with only a browser helps a person: the page that corvane-server serves, in
Debian's headless Chromium (driven by playwright-core through browser_agent.mjs), against the real
server and a real corvane host on its own Xvfb with openbox, D-Bus and accessibility bus.

The host side is driven as in the end-to-end journey (tests/e2e: AT-SPI for its widgets, the X
helper's pattern window and recorded input); the browser by accessible roles and names.
"""
import argparse
import hashlib
import json
import os
import shutil
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness  # noqa: E402
from harness import Failure, log, wait_until  # noqa: E402

HOST_SIZE = (1280, 800)
ID_PATTERN = r"^\d{3} \d{3} \d{3}$"
EMAIL = "tecnico.web@example.com"
PASSWORD = "una password lunga"
UNATTENDED_PASSWORD = "accesso-presidio-42"
TECH_CHAT = "Buongiorno dal browser: vedo il suo schermo"
HOST_CHAT = "Grazie, la aspettavo"
FILE_NAME_FIELD = r"^(File name|Nome file|Nome del file):?$"
OPEN_BUTTON = r"^&?(Open|Apri|Choose|Scegli)$"
OVERALL_LIMIT = int(os.environ.get("CORVANE_E2E_LIMIT", "780"))
# Where the host's pattern blocks lie, as fractions of its screen (tests/e2e/xprobe.cpp).
BLOCKS = {"red": (0.05, 0.30, 0.16, 0.20), "green": (0.27, 0.30, 0.16, 0.20), "blue": (0.49, 0.30, 0.16, 0.20),
          "yellow": (0.05, 0.62, 0.27, 0.22), "cyan": (0.38, 0.62, 0.27, 0.22)}


def fmt(nine):
    return "%s %s %s" % (nine[0:3], nine[3:6], nine[6:9])


class Browser(harness.LineClient):
    def __init__(self, h, node, agent, settings):
        super().__init__(h, "browser", [node, agent, json.dumps(settings)], dict(os.environ),
                         h.path("browser.log"))

    def do(self, op, timeout=90, **req):
        req["op"] = op
        reply = self.request(json.dumps(req), timeout)
        if not reply.get("ok"):
            raise Failure("browser %s %s: %s" % (op, {k: v for k, v in req.items() if k != "op"}, reply.get("error")))
        return reply

    def click(self, name, role="button", **kw):
        return self.do("click", name=name, role=role, **kw)

    def fill(self, label, text):
        return self.do("fill", label=label, text=text)

    def text(self, text, timeout=60, **kw):
        return self.do("find", text=text, timeout=timeout * 1000, **kw)

    def gone(self, text, timeout=60):
        return self.do("find", text=text, state="hidden", timeout=timeout * 1000)

    def control(self, name, role="button", timeout=60, **kw):
        return self.do("find", name=name, role=role, timeout=timeout * 1000, **kw)

    def eval(self, expression):
        return self.do("eval", expression=expression).get("value")

    def wait(self, expression, timeout=60):
        reply = self.request(json.dumps({"op": "waitFunction", "expression": expression, "timeout": timeout * 1000}),
                             timeout + 30)
        if not reply.get("ok"):
            raise Failure("browser: timed out after %d s waiting for %s: %s" % (timeout, expression, reply.get("error")))
        return reply["value"]


class WebJourney:
    def __init__(self, args):
        self.args = args
        self.h = harness.Harness(args.work)
        self.shots = os.environ.get("CORVANE_E2E_SHOTS") or ""
        if self.shots and not os.path.isabs(self.shots):
            self.shots = os.path.join(HERE, "..", "..", self.shots)
        self.received = []
        self.figures = []
        self.axe_checked = []

    # --- set-up ----------------------------------------------------------------------------

    def start(self):
        h, a = self.h, self.args
        self.server = harness.Server(h, a.server, settings={"webDir": a.web})
        self.origin = self.server.url.replace("wss://", "https://")
        self.host_desk = harness.Desktop(h, "host", HOST_SIZE, a.probe, target=True)
        self.host = harness.Instance(h, self.host_desk, "host", a.corvane, os.path.join(HERE, "..", "e2e", "atspi_agent.py"),
                                     self.server)
        self.browser = Browser(h, a.node, a.agent,
                               {"profile": h.path("chromium-profile"), "origin": self.origin, "touch": True})

    # --- helpers ---------------------------------------------------------------------------

    def drain(self):
        """Forgets what the host's test window received so far."""
        self.host_desk.probe.events()
        self.received = []

    def host_events(self):
        self.received.extend(self.host_desk.probe.events())
        return self.received

    def shot(self, name):
        path = self.h.path(name)
        self.browser.do("screenshot", path=path)
        if self.shots:
            os.makedirs(self.shots, exist_ok=True)
            shutil.copyfile(path, os.path.join(self.shots, name))

    def axe(self, screen):
        violations = self.browser.do("axe")["violations"]
        assert not violations, "axe-core on %s: %s" % (screen, json.dumps(violations, indent=1))
        self.axe_checked.append(screen)

    def own_id(self):
        return self.browser.wait(
            "(() => { const t = document.getElementById('own-id')?.textContent ?? '';"
            " return /^\\d{3} \\d{3} \\d{3}$/.test(t) ? t.replace(/ /g, '') : null; })()")

    def request_session(self):
        self.browser.do("find", name="ID remoto", role="textbox", timeout=60000)
        self.browser.fill("ID remoto", fmt(self.host_id))
        self.connect_pressed = time.monotonic()
        self.browser.click("Connetti")

    def consent_dialog(self):
        return self.host.agent.find("Il dispositivo %s vuole vedere il tuo schermo." % fmt(self.web_id), "label")

    def pattern(self):
        """The host's blocks in the page's video, each where the host draws it; None while the
        picture is not (yet) there."""
        p = self.browser.do("pattern")["value"]
        if not p:
            return None
        for name, (x, y, w, h) in BLOCKS.items():
            b = p["blocks"][name]
            if b["count"] < 0.7 * w * h * p["width"] * p["height"]:
                return None
            for got, want in ((b["x0"], x), (b["y0"], y), (b["x1"], x + w), (b["y1"], y + h)):
                if abs(got - want) > 0.02:
                    return None
        return p

    def wait_picture(self, path="consent"):
        self.picture = wait_until("the host's pattern in the page's video", self.pattern, timeout=120, interval=0.5)
        first = self.browser.wait("document.querySelector('.remote-screen')?.dataset.firstFrameMs ?? null")
        self.figures.append(("first frame after \"Connetti\" (%s)" % path, "%s ms" % first))
        log("picture %dx%d, first frame %s ms after Connetti" % (self.picture["width"], self.picture["height"], first))

    def to_page(self, hx, hy):
        """Page coordinates of a host screen point, through the letterboxed video."""
        p = self.picture
        v = p["view"]
        s = min(v["width"] / p["width"], v["height"] / p["height"])
        left = v["left"] + (v["width"] - p["width"] * s) / 2
        top = v["top"] + (v["height"] - p["height"] * s) / 2
        return left + hx / HOST_SIZE[0] * p["width"] * s, top + hy / HOST_SIZE[1] * p["height"] * s

    def tolerance(self):
        v = self.picture["view"]
        s = min(v["width"] / self.picture["width"], v["height"] / self.picture["height"])
        return 3 + 2.5 * self.picture["width"] / HOST_SIZE[0] / s

    def host_panel(self, shown):
        w = None
        for win in self.host_desk.probe.windows():
            if win["name"].startswith("Corvane") and win["name"].endswith("host") and win["viewable"]:
                w = win
        is_panel = w is not None and w["w"] <= 520 and "_NET_WM_STATE_ABOVE" in w["state"]
        return is_panel == shown

    def hang_up(self):
        self.browser.click("Disconnetti")
        self.browser.control("ID remoto", role="textbox")
        wait_until("the host to leave its session", lambda: self.host_panel(False))
        self.host.agent.find("Il tuo ID", "label")

    def nothing_held(self):
        """No button or modifier left down on the host's X server."""
        mask = self.host_desk.probe.cmd("pointer")["mask"]
        return mask & 0x1FFF == 0

    # --- steps -----------------------------------------------------------------------------

    def step_page_and_registration(self):
        """The page loads from the server, registers this browser as an installation and
        shows its ID; the host's instance has its own."""
        self.browser.do("goto", url=self.origin + "/")
        self.web_id = self.own_id()
        self.host_id = "".join(c for c in self.host.agent.find(ID_PATTERN, "label", match="regex")["name"]
                               if c.isdigit())
        assert self.web_id != self.host_id
        self.host.agent.press("No, grazie", "push button", within="Corvane")
        log("browser ID", self.web_id, "host ID", self.host_id)
        # The same browser keeps its device key, and so its ID, across a reload.
        self.browser.do("reload")
        assert self.own_id() == self.web_id
        self.shot("web-home.png")
        self.axe("home")

    def step_bad_input(self):
        """A short ID and the browser's own ID are refused with the desktop program's texts."""
        self.browser.fill("ID remoto", "12345")
        self.browser.click("Connetti")
        self.browser.text("Inserisci un ID di 9 cifre")
        self.browser.fill("ID remoto", fmt(self.web_id))
        self.browser.click("Connetti")
        self.browser.text("Non puoi collegarti a questo stesso dispositivo")

    def step_refused(self):
        """The host's user refuses: the page says so and returns home."""
        self.request_session()
        self.browser.text("In attesa che l'utente remoto accetti…")
        self.shot("web-waiting.png")
        self.axe("waiting")
        self.consent_dialog()
        self.host.agent.press(r"^Rifiuta", "push button", match="regex")
        self.browser.text("L'utente remoto ha rifiutato la richiesta")
        self.browser.control("ID remoto", role="textbox")

    def step_cancel_waiting(self):
        """Giving up while waiting withdraws the request on the host."""
        self.request_session()
        self.consent_dialog()
        self.browser.click("Disconnetti")
        self.host.agent.gone("Il dispositivo %s vuole vedere il tuo schermo." % fmt(self.web_id), "label")

    def step_consent(self):
        """Connect, the host's user accepts, and the page shows the host's pattern."""
        self.request_session()
        self.consent_dialog()
        self.host.agent.press("Accetta", "push button")
        self.wait_picture("the host's user accepts through AT-SPI")
        wait_until("the host's panel", lambda: self.host_panel(True))

    def step_pointer(self):
        """Pointer moves and a click on the video land at the same place of the host's screen."""
        self.drain()
        tol = self.tolerance()
        for hx, hy in ((160, 150), (760, 700), (420, 440)):
            x, y = self.to_page(hx, hy)
            self.browser.do("mouse", action="move", x=x, y=y, steps=3)

            def arrived():
                moves = [e for e in self.host_events() if e["t"] == "motion"]
                return moves and abs(moves[-1]["x"] - hx) <= tol and abs(moves[-1]["y"] - hy) <= tol

            wait_until("the host pointer at (%d, %d)" % (hx, hy), arrived)
        hx, hy = 300, 650
        x, y = self.to_page(hx, hy)
        self.browser.do("mouse", action="move", x=x, y=y)
        self.browser.do("mouse", action="down")
        self.browser.do("mouse", action="up")
        wait_until("a click on the host's test window",
                   lambda: [e for e in self.host_events() if e["t"] == "release" and e["b"] == 1])
        press = [e for e in self.received if e["t"] == "press" and e["b"] == 1][-1]
        assert abs(press["x"] - hx) <= tol and abs(press["y"] - hy) <= tol, (press, hx, hy, tol)
        # The right button and the wheel.
        self.drain()
        self.browser.do("mouse", action="down", button="right")
        self.browser.do("mouse", action="up", button="right")
        self.browser.do("mouse", action="wheel", dy=200)
        wait_until("a right click and a scroll down on the host", lambda: (
            any(e["t"] == "press" and e["b"] == 3 for e in self.host_events()) and
            any(e["t"] == "press" and e["b"] == 5 for e in self.received)))

    def step_typing(self):
        """Keys typed in the page arrive as text on the host (both use physical keys)."""
        self.drain()
        self.browser.do("press", key="Shift+KeyC")
        self.browser.do("type", text="iao 42")
        text = "Ciao 42"

        def typed():
            got = "".join(e["text"] for e in self.host_events() if e["t"] == "key")
            return got if len(got) >= len(text) else None

        got = wait_until("the typed text on the host", typed)
        assert got == text, "host received %r, expected %r" % (got, text)
        # Ctrl+Alt+Esc is the keyboard's way out of the remote screen: the focus goes to the bar.
        self.browser.do("press", key="Control+Alt+Escape")
        assert self.browser.eval("document.activeElement.closest('.viewer-bar') !== null") is True
        self.browser.do("press", key="Tab")
        assert self.browser.eval("document.activeElement.closest('.viewer-bar') !== null") is True

    def step_chat(self):
        """A chat message each way; the page's chat panel shows both."""
        b, hagent = self.browser, self.host.agent
        b.click("Chat con l'utente")
        b.fill("Scrivi un messaggio…", TECH_CHAT)
        b.click("Invia")
        hagent.find(TECH_CHAT, match="contains", role=None)
        hagent.set_text("Scrivi un messaggio…", HOST_CHAT)
        hagent.press("Invia", ("push button", "tool button"))
        b.text(HOST_CHAT)
        self.shot("web-session-chat.png")
        self.axe("session with chat")
        b.click("Chiudi")

    def step_files(self):
        """A file each way, byte-identical: the page's upload lands in the host's Downloads, the
        host's file arrives as the page's download."""
        out = self.h.path("web-outgoing")
        os.makedirs(out, exist_ok=True)
        sent = os.path.join(out, "verbale-web.bin")
        with open(sent, "wb") as f:
            f.write(os.urandom(3 * 1024 * 1024 + 17))
        self.browser.do("upload", name="Invia file", files=[sent])
        target = os.path.join(self.host.downloads, "verbale-web.bin")
        wait_until("the page's file byte-identical on the host", lambda: os.path.exists(target) and
                   sha(target) == sha(sent), timeout=120)
        self.shot("web-session-transfers.png")

        hostfile = os.path.join(self.host.home, "outgoing", "foto-errore.png")
        os.makedirs(os.path.dirname(hostfile), exist_ok=True)
        with open(hostfile, "wb") as f:
            f.write(os.urandom(700 * 1024 + 5))
        a = self.host.agent
        a.press("Invia file al tecnico", ("push button", "tool button"))
        a.find("File da inviare", ("dialog", "frame"))
        a.set_text(FILE_NAME_FIELD, hostfile, within="File da inviare", match="regex")
        a.press(OPEN_BUTTON, "push button", within="File da inviare", match="regex")
        a.gone("File da inviare", ("dialog", "frame"))
        got = self.h.path("downloaded-foto-errore.png")
        reply = self.browser.do("download", name="foto-errore.png", path=got, timeout=120000)
        assert reply.get("failure") is None, reply
        assert sha(got) == sha(hostfile), "the downloaded file differs"
        self.browser.text("Ricevuto · 700 KB")

    def step_clipboard(self):
        """Text copied on the host reaches the browser's clipboard, and the other way round."""
        text = "Copiato dall'assistito: àé€"
        self.host_desk.probe.clip_set(text)
        wait_until("the host's text on the browser's clipboard",
                   lambda: self.browser.do("clipboard")["text"] == text)
        back = "Copiato dal browser: 123 456"
        self.browser.do("clipboard", write=back)
        wait_until("the browser's text on the host's clipboard", lambda: self.host_desk.probe.clip_get() == back)

    def step_figures(self):
        """Frames per second in the page, from getStats (a figure, not a limit)."""
        time.sleep(3)
        fps = self.browser.eval("document.querySelector('.remote-screen')?.dataset.fps ?? null")
        size = self.browser.eval("document.querySelector('.remote-screen')?.dataset.frameSize ?? null")
        self.figures.append(("frames per second in the page", "%s (%s)" % (fps, size)))
        log("figure: %s fps at %s" % (fps, size))

    def step_fullscreen(self):
        """Full screen starts with the round handle; it opens the toolbar with the same actions."""
        b = self.browser
        b.click("Schermo intero")
        b.click("Mostra i comandi")
        b.control("Nascondi comandi")
        b.control("Disconnetti")
        b.click("Esci da schermo intero")
        b.control("Indietro")
        self.picture = wait_until("the picture after full screen", self.pattern, timeout=60, interval=0.5)

    def step_hang_up_holds_nothing(self):
        """Hanging up with a key and a button down on the remote side leaves nothing held on the
        host."""
        x, y = self.to_page(640, 100)
        self.browser.do("mouse", action="move", x=x, y=y)
        self.browser.do("mouse", action="down")
        self.browser.eval("document.querySelector('.remote-screen').dispatchEvent(new KeyboardEvent('keydown', "
                          "{ code: 'ShiftLeft', key: 'Shift', bubbles: true }))")
        wait_until("the button and Shift held on the host", lambda: self.host_desk.probe.cmd("pointer")["mask"] & 0x101 == 0x101)
        self.browser.eval("document.getElementById('disconnect').click()")
        self.browser.do("mouse", action="up")
        self.browser.text("ID remoto")
        wait_until("the host to leave its session", lambda: self.host_panel(False))
        wait_until("nothing held on the host", self.nothing_held)

    def step_account(self):
        """The technician registers an account in the page."""
        b = self.browser
        b.click("Accedi")
        b.control("Account Corvane", role="dialog")
        b.click("Registrati")
        b.fill("Email", EMAIL)
        b.fill("Password", PASSWORD)
        b.fill("Ripeti la password", PASSWORD)
        self.shot("web-account.png")
        self.axe("account dialog")
        b.click("Crea account")
        b.text(EMAIL)
        b.control("Cerca per nome o ID", role="searchbox")

    def step_wrong_password(self):
        """With an unattended password set on the host, a wrong one is refused."""
        harness.set_unattended_password(self.host.agent, UNATTENDED_PASSWORD)
        self.request_session()
        self.browser.control("Collegati")
        self.shot("web-password.png")
        self.axe("password card")
        self.browser.fill("Password", "non è questa")
        self.browser.click("Collegati")
        self.browser.text("Password errata")
        self.browser.control("ID remoto", role="textbox")
        # The refusal also ends the request the host's user was asked about.
        self.host.agent.gone(r"vuole vedere il tuo schermo", "label", match="regex")

    def step_password(self):
        """The right password connects without the host's user, and is saved in the book."""
        self.request_session()
        self.browser.fill("Password", UNATTENDED_PASSWORD)
        checked = self.browser.eval("document.getElementById('remember').checked")
        assert checked is True
        self.browser.click("Collegati")
        self.wait_picture("typed password")
        self.host.agent.gone(r"vuole vedere il tuo schermo", "label", match="regex")
        self.hang_up()

    def step_book(self):
        """The account's devices list the host online with its saved password; it is reached
        with that password alone."""
        name = self.browser.wait(
            "(() => { const li = [...document.querySelectorAll('.device')].find(d => d.textContent.includes('%s'));"
            " return li && li.textContent.includes('in linea') && li.textContent.includes('password salvata')"
            " ? li.querySelector('.device-name').textContent : null; })()" % fmt(self.host_id), timeout=90)
        self.browser.fill("Cerca per nome o ID", self.host_id[:5])
        self.shot("web-devices.png")
        self.axe("devices")
        self.browser.click("Connetti a " + name)
        self.wait_picture("saved password")
        self.host.agent.gone(r"vuole vedere il tuo schermo", "label", match="regex")

    def step_touch(self):
        """On a 360-pixel-wide screen: a tap clicks, a long press right-clicks, two fingers
        scroll, a pinch zooms the local picture."""
        b = self.browser
        b.do("viewport", width=360, height=740)
        self.picture = wait_until("the picture at phone size", self.pattern, timeout=60, interval=0.5)
        self.shot("web-phone.png")
        self.axe("phone")
        tol = self.tolerance()
        hx, hy = 300, 650
        x, y = self.to_page(hx, hy)
        self.drain()
        b.do("touch", type="touchStart", points=[{"x": x, "y": y, "id": 1}])
        b.do("touch", type="touchEnd", points=[])
        wait_until("a tap as a click on the host", lambda: any(
            e["t"] == "release" and e["b"] == 1 for e in self.host_events()))
        press = [e for e in self.received if e["t"] == "press" and e["b"] == 1][-1]
        assert abs(press["x"] - hx) <= tol and abs(press["y"] - hy) <= tol, (press, hx, hy, tol)
        self.drain()
        b.do("touch", type="touchStart", points=[{"x": x, "y": y, "id": 1}])
        time.sleep(0.9)
        b.do("touch", type="touchEnd", points=[])
        wait_until("a long press as a right click", lambda: any(
            e["t"] == "press" and e["b"] == 3 for e in self.host_events()))
        assert not any(e["t"] == "press" and e["b"] == 1 for e in self.received), self.received
        self.drain()
        cx, cy = self.to_page(640, 400)
        for step in range(8):
            b.do("touch", type="touchStart" if step == 0 else "touchMove",
                 points=[{"x": cx - 40, "y": cy - 10 * step, "id": 1}, {"x": cx + 40, "y": cy - 10 * step, "id": 2}])
        b.do("touch", type="touchEnd", points=[])
        wait_until("two fingers up as a scroll down on the host", lambda: any(
            e["t"] == "press" and e["b"] == 5 for e in self.host_events()))
        for step in range(8):
            b.do("touch", type="touchStart" if step == 0 else "touchMove",
                 points=[{"x": cx - 20 - 10 * step, "y": cy, "id": 1}, {"x": cx + 20 + 10 * step, "y": cy, "id": 2}])
        b.do("touch", type="touchEnd", points=[])
        scale = b.eval("new DOMMatrix(getComputedStyle(document.querySelector('.stage')).transform).a")
        assert scale > 1.5, scale
        b.control("Adatta allo schermo")
        self.shot("web-phone-zoomed.png")
        b.click("Adatta allo schermo")
        b.do("viewport", width=1280, height=800)

    def step_finish(self):
        """The host's user ends the session from the panel; the page says so and returns home.
        The page broke no content-policy rule and logged no error."""
        self.host.agent.press("Disconnetti", "push button")
        self.browser.text("Sessione terminata")
        self.browser.control("ID remoto", role="textbox")
        logs = self.browser.do("log")
        assert not logs["csp"], logs["csp"]
        errors = [line for line in logs["console"] if line.startswith(("error", "pageerror"))]
        assert not errors, errors

    STEPS = [step_page_and_registration, step_bad_input, step_refused, step_cancel_waiting, step_consent,
             step_pointer, step_typing, step_chat, step_files, step_clipboard, step_figures, step_fullscreen,
             step_hang_up_holds_nothing, step_account, step_wrong_password, step_password, step_book,
             step_touch, step_finish]

    def evidence(self):
        try:
            self.browser.do("screenshot", path=self.h.path("failure-browser.png"))
            log("browser log:", json.dumps(self.browser.do("log"), indent=1)[-4000:])
        except Exception as e:
            log("no browser evidence:", e)
        try:
            self.host_desk.screenshot(self.h.path("failure-host.png"))
            log("--- accessibility tree of the host ---\n%s" % self.host.agent.dump())
            log("--- end of the host's log ---\n%s" % harness.tail(self.host.log_path, 60))
        except Exception as e:
            log("no host evidence:", e)
        if getattr(self, "server", None):
            log("--- end of the server's log ---\n%s" % harness.tail(self.server.log_path, 30))

    def run(self):
        try:
            self.start()
            for step in self.STEPS:
                log("step:", step.__name__[5:], "-", (step.__doc__ or "").split("\n")[0])
                self.host.alive()
                step(self)
                if step.__name__[5:] == self.args.stop_after:
                    break
            for what, value in self.figures:
                log("figure:", what, value)
            log("axe-core found nothing on:", ", ".join(self.axe_checked))
            log("web journey passed")
            return 0
        except BaseException as e:
            log("FAILED:", "".join(traceback.format_exception(e)))
            try:
                self.evidence()
            except BaseException as inner:
                log("collecting evidence failed:", inner)
            return 1
        finally:
            try:
                self.browser.do("close", timeout=20)
            except BaseException:
                pass
            self.h.close()


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvane", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--web", required=True, help="the page's folder")
    parser.add_argument("--node", default="/usr/bin/node")
    parser.add_argument("--agent", required=True, help="browser_agent.mjs beside its node_modules")
    harness.run_journey(WebJourney, parser, OVERALL_LIMIT, "corvane-web-")


if __name__ == "__main__":
    main()
