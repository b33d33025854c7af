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
import signal
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Failure, log, wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
HOST_SIZE = (1280, 800)
TECH_SIZE = (1600, 1000)
ID_PATTERN = r"^\d{3} \d{3} \d{3}$"
# The whole run is bounded; CTest's own limit is above this, so cleanup always runs.
OVERALL_LIMIT = int(os.environ.get("CORVANE_E2E_LIMIT", "780"))


def digits(text):
    return re.sub(r"\D", "", text)


class Journey:
    def __init__(self, args):
        self.args = args
        self.h = harness.Harness(args.work)
        self.shots = os.environ.get("CORVANE_E2E_SHOTS") or ""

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

    STEPS = [
        step_both_registered,
        step_no_autostart,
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


class Timeout(BaseException):
    pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvane", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    if args.work is None:
        args.work = tempfile.mkdtemp(prefix="corvane-e2e-")
    elif os.path.isdir(args.work):
        shutil.rmtree(args.work)
    log("work folder", args.work)

    def overall(signum, frame):
        raise Timeout("the journey took longer than %d s" % OVERALL_LIMIT)

    signal.signal(signal.SIGALRM, overall)
    signal.signal(signal.SIGTERM, overall)
    signal.alarm(OVERALL_LIMIT)
    sys.exit(Journey(args).run())


if __name__ == "__main__":
    main()
