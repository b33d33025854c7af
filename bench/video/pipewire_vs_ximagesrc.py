#!/usr/bin/python3
"""Runs bench_video twice on the same moving pattern at 1920x1080: captured by ximagesrc on an X
server (Xvfb), and from the compositor's PipeWire stream on a headless GNOME Wayland desktop
(mutter without a GPU: frames through shared memory), and prints both sets of figures.

Usage: pipewire_vs_ximagesrc.py BUILD_DIR [seconds]"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "wayland"))
import harness  # noqa: E402
from wayland_desktop import WaylandDesktop  # noqa: E402

SIZE = (1920, 1080)


def main():
    build = os.path.abspath(sys.argv[1])
    seconds = sys.argv[2] if len(sys.argv) > 2 else "20"
    bench = os.path.join(build, "bench", "video", "bench_video")
    h = harness.Harness(tempfile.mkdtemp(prefix="corvane-bench-video-"))
    try:
        r, w = os.pipe()
        h.spawn("xvfb", ["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % SIZE, "-noreset",
                         "-nolisten", "tcp"], dict(os.environ), pass_fds=(w,))
        os.close(w)
        display = ":" + os.read(r, 16).decode().strip()
        os.close(r)
        env = dict(os.environ, DISPLAY=display)
        print("--- ximagesrc on Xvfb %s ---" % display, flush=True)
        subprocess.run([bench, seconds], env=env, check=True, timeout=300)

        desk = WaylandDesktop(h, "wayland", SIZE)
        env = dict(desk.env(), QT_QPA_PLATFORM="wayland")
        print("--- PipeWire on headless mutter ---", flush=True)
        try:
            subprocess.run([bench, seconds, "--pipewire"], env=env, check=True, timeout=300)
        finally:
            desk.close()
    finally:
        h.close()


if __name__ == "__main__":
    main()
