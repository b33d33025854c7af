// The remote screen on the page: the video scaled to fit, and every pointer, wheel, touch and
// key event on it turned into input messages through RemoteInput. The view holds the keyboard
// focus; keys it sends have no local effect. On a phone the "Tastiera" button opens the system
// keyboard through a hidden text field whose text goes as "tx".
import { RemoteInput } from "./remote_input.js";
import { el, iconButton } from "./ui.js";

const LONG_PRESS_MS = 500;

export class RemoteScreen {
    constructor(data, startedAt) {
        this.data = data; // a function: the session's data, or undefined
        this.startedAt = startedAt;
        this.input = new RemoteInput((message) => this.data()?.sendInput(message));
        this.input.onZoom = () => this.applyZoom();
        this.video = el("video", { class: "remote-video", autoplay: true, muted: true, playsinline: true,
            "aria-hidden": "true" });
        this.video.muted = true;
        this.stage = el("div", { class: "stage" }, this.video);
        this.fitButton = iconButton("fit_screen", "Adatta allo schermo", () => this.input.resetZoom(), "fit-button");
        this.fitButton.hidden = true;
        this.keyboardField = el("textarea", { class: "keyboard-field", "aria-label": "Testo da digitare sul dispositivo remoto",
            autocapitalize: "off", autocomplete: "off", spellcheck: "false" });
        this.hint = el("p", { id: "remote-screen-hint", class: "visually-hidden",
            text: "I tasti vanno al dispositivo remoto. Ctrl+Alt+Esc riporta lo stato attivo ai comandi." });
        this.root = el("div", { class: "remote-screen", tabindex: "0", role: "application",
            "aria-label": "Schermo remoto", "aria-roledescription": "schermo remoto",
            "aria-describedby": "remote-screen-hint" }, this.stage, this.fitButton, this.keyboardField, this.hint);
        this.onLeave = null; // where Ctrl+Alt+Esc takes the focus
        this.touches = new Map();
        this.longTimer = null;
        this.longFired = false;
        this.figures = { firstFrameMs: null };
        this.listen();
        this.resizeObserver = new ResizeObserver(() => this.relayout());
        this.resizeObserver.observe(this.root);
        this.video.addEventListener("resize", () => this.relayout());
        this.video.addEventListener("loadedmetadata", () => this.relayout());
    }

    setStream(stream) {
        this.video.srcObject = stream;
        this.video.play().catch(() => {});
        const first = () => {
            this.figures.firstFrameMs = Math.round(performance.now() - this.startedAt);
            this.root.dataset.firstFrameMs = String(this.figures.firstFrameMs);
            console.info(`corvane: first frame ${this.figures.firstFrameMs} ms after "Connetti"`);
            this.relayout();
        };
        if (this.video.requestVideoFrameCallback)
            this.video.requestVideoFrameCallback(first);
        else
            this.video.addEventListener("loadeddata", first, { once: true });
    }

    relayout() {
        const box = this.root.getBoundingClientRect();
        this.input.layout(box.width, box.height, this.video.videoWidth, this.video.videoHeight);
        this.applyZoom();
    }

    applyZoom() {
        const { scale, offset } = this.input;
        this.stage.style.transform = `translate(${offset.x}px, ${offset.y}px) scale(${scale})`;
        this.fitButton.hidden = scale <= 1;
    }

    point(event) {
        const box = this.root.getBoundingClientRect();
        return { x: event.clientX - box.left, y: event.clientY - box.top };
    }

    listen() {
        const r = this.root;
        r.addEventListener("contextmenu", (e) => e.preventDefault());
        r.addEventListener("pointerdown", (e) => {
            if (e.target.closest("button"))
                return;
            if (e.pointerType === "mouse") {
                e.preventDefault();
                this.focus();
                r.setPointerCapture?.(e.pointerId);
                this.input.pointerDown(this.point(e), e.buttons);
            } else {
                this.touchDown(e);
            }
        });
        r.addEventListener("pointermove", (e) => {
            if (e.pointerType === "mouse") {
                // Several moves may come in one event; the newest position is the one that counts.
                this.input.move(this.point(e));
                if (e.buttons !== this.input.buttons)
                    this.input.syncButtons(this.point(e), e.buttons);
            } else {
                this.touchMove(e);
            }
        });
        r.addEventListener("pointerup", (e) => {
            if (e.pointerType === "mouse")
                this.input.pointerUp(this.point(e), e.buttons);
            else
                this.touchUp(e);
        });
        r.addEventListener("pointercancel", (e) => {
            if (e.pointerType !== "mouse")
                this.touchUp(e);
        });
        r.addEventListener("wheel", (e) => {
            e.preventDefault();
            this.input.wheel(e.deltaX, e.deltaY, e.deltaMode);
        }, { passive: false });
        r.addEventListener("keydown", (e) => {
            if (e.target !== r)
                return;
            // Every other key goes to the remote side; this one lets a keyboard user out again.
            if (e.code === "Escape" && e.ctrlKey && e.altKey) {
                e.preventDefault();
                this.input.releaseKeys();
                this.onLeave?.();
                return;
            }
            if (this.input.key(e.code, true))
                e.preventDefault();
        });
        r.addEventListener("keyup", (e) => {
            if (e.target !== r)
                return;
            if (this.input.key(e.code, false))
                e.preventDefault();
        });
        r.addEventListener("blur", () => this.input.releaseKeys());
        this.keyboardField.addEventListener("input", (e) => {
            const data = this.data();
            if (e.inputType === "deleteContentBackward") {
                this.input.key("Backspace", true);
                this.input.key("Backspace", false);
            } else if (e.data) {
                data?.sendInput({ t: "tx", s: e.data });
            } else if (e.inputType === "insertLineBreak") {
                this.input.key("Enter", true);
                this.input.key("Enter", false);
            }
            this.keyboardField.value = "";
        });
    }

    // Touch and stylus: pointer events gathered into the fingers on the screen.

    touchPoints() {
        return [...this.touches.values()];
    }

    touchDown(e) {
        e.preventDefault();
        this.root.setPointerCapture?.(e.pointerId);
        this.touches.set(e.pointerId, this.point(e));
        this.input.touchStart(this.touchPoints());
        clearTimeout(this.longTimer);
        this.longFired = false;
        if (this.touches.size === 1)
            this.longTimer = setTimeout(() => (this.longFired = this.input.longPress()), LONG_PRESS_MS);
    }

    touchMove(e) {
        if (!this.touches.has(e.pointerId)) {
            if (e.pointerType === "pen")
                this.input.move(this.point(e)); // a hovering stylus
            return;
        }
        this.touches.set(e.pointerId, this.point(e));
        this.input.touchMove(this.touchPoints());
        if (this.input.gesture?.moved)
            clearTimeout(this.longTimer);
    }

    touchUp(e) {
        if (!this.touches.delete(e.pointerId))
            return;
        clearTimeout(this.longTimer);
        this.input.touchEnd(this.touches.size, this.longFired);
    }

    openKeyboard() {
        this.keyboardField.focus();
    }

    releaseKeys() {
        this.input.releaseKeys();
    }

    focus() {
        this.root.focus({ preventScroll: true });
    }

    dispose() {
        this.resizeObserver.disconnect();
        this.input.dispose();
        clearTimeout(this.longTimer);
        this.video.srcObject = null;
    }
}
