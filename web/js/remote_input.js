// The remote view's rules without the page: where the video lies in the view, positions
// normalised to the remote picture, local zoom and pan, coalesced pointer moves, button masks,
// touch gestures and held keys. The view feeds it events and it calls send(message).
import { hidUsage } from "./keys.js";

const MOVE_INTERVAL_MS = 16;
const MAX_SCALE = 5;
const ZOOM_THRESHOLD = 0.06;
const SCROLL_SLOP = 8;
const TOUCH_SCROLL_FACTOR = 1.5;
const PIXELS_PER_LINE = 50 / 3;

export function fit(viewWidth, viewHeight, videoWidth, videoHeight) {
    if (!(videoWidth > 0 && videoHeight > 0 && viewWidth > 0 && viewHeight > 0))
        return null;
    const s = Math.min(viewWidth / videoWidth, viewHeight / videoHeight);
    const width = videoWidth * s;
    const height = videoHeight * s;
    return { left: (viewWidth - width) / 2, top: (viewHeight - height) / 2, width, height };
}

const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);

export class RemoteInput {
    constructor(send, now = () => performance.now()) {
        this.send = send;
        this.now = now;
        this.scale = 1;
        this.offset = { x: 0, y: 0 };
        this.viewSize = { width: 0, height: 0 };
        this.videoSize = { width: 0, height: 0 };
        this.videoRect = null;
        this.buttons = 0;
        this.pendingMove = null;
        this.moveTimer = null;
        this.lastMoveSent = -Infinity;
        this.pressedKeys = [];
        this.onZoom = null; // the view redraws its transform
        this.gesture = null;
    }

    layout(viewWidth, viewHeight, videoWidth, videoHeight) {
        this.viewSize = { width: viewWidth, height: viewHeight };
        this.videoSize = { width: videoWidth, height: videoHeight };
        this.videoRect = fit(viewWidth, viewHeight, videoWidth, videoHeight);
        this.offset = this.clampOffset(this.offset);
    }

    clampOffset(o) {
        const { width, height } = this.viewSize;
        return {
            x: clamp(o.x, width - this.scale * width, 0) || 0,
            y: clamp(o.y, height - this.scale * height, 0) || 0,
        };
    }

    normalize(p) {
        const r = this.videoRect;
        if (!r)
            return null;
        const qx = (p.x - this.offset.x) / this.scale;
        const qy = (p.y - this.offset.y) / this.scale;
        return { x: clamp((qx - r.left) / r.width, 0, 1), y: clamp((qy - r.top) / r.height, 0, 1) };
    }

    move(p) {
        this.pendingMove = this.normalize(p);
        if (!this.pendingMove)
            return;
        const wait = MOVE_INTERVAL_MS - (this.now() - this.lastMoveSent);
        if (wait <= 0)
            this.flushMove();
        else if (this.moveTimer === null)
            this.moveTimer = setTimeout(() => this.flushMove(), wait);
    }

    flushMove() {
        clearTimeout(this.moveTimer);
        this.moveTimer = null;
        if (!this.pendingMove)
            return;
        const { x, y } = this.pendingMove;
        this.pendingMove = null;
        this.lastMoveSent = this.now();
        this.send({ t: "mm", x, y });
    }

    button(p, index, down) {
        const n = this.normalize(p);
        if (!n)
            return;
        this.pendingMove = null;
        this.send({ t: "mb", x: n.x, y: n.y, b: index, d: down });
    }

    // Browser button masks use the same bits: 1 primary, 2 secondary, 4 middle.
    syncButtons(p, mask) {
        [1, 2, 4].forEach((bit, index) => {
            if ((this.buttons & bit) !== (mask & bit))
                this.button(p, index, (mask & bit) !== 0);
        });
        this.buttons = mask;
    }

    click(p, index) {
        this.move(p);
        this.flushMove();
        this.button(p, index, true);
        this.button(p, index, false);
    }

    pointerDown(p, mask) {
        this.move(p);
        this.flushMove();
        this.syncButtons(p, mask);
    }

    pointerUp(p, mask) {
        this.flushMove();
        this.syncButtons(p, mask);
    }

    // A wheel event as the browser reports it: positive deltaY scrolls towards the end, as the
    // remote side counts; lines and pages are turned into pixels.
    wheel(deltaX, deltaY, deltaMode) {
        const factor = deltaMode === 1 ? PIXELS_PER_LINE : deltaMode === 2 ? this.viewSize.height : 1;
        this.send({ t: "ms", dx: deltaX * factor, dy: deltaY * factor });
    }

    // Keys: true when sent (the page then stops the key's local effect).
    key(code, down) {
        const usage = hidUsage(code);
        if (usage === undefined)
            return false;
        if (down) {
            if (!this.pressedKeys.includes(usage))
                this.pressedKeys.push(usage);
        } else {
            this.pressedKeys = this.pressedKeys.filter((k) => k !== usage);
        }
        this.send({ t: "k", h: usage, d: down });
        return true;
    }

    releaseKeys() {
        const held = this.pressedKeys;
        this.pressedKeys = [];
        for (const h of held)
            this.send({ t: "k", h, d: false });
    }

    resetZoom() {
        this.scale = 1;
        this.offset = { x: 0, y: 0 };
        this.onZoom?.();
    }

    // Touch: a tap clicks, a long press right-clicks, one finger drags with the primary button,
    // two fingers either pinch-zoom the local picture or scroll the remote side (decided once per
    // gesture).

    touchStart(points) {
        if (!this.gesture) {
            const focal = centroid(points);
            this.gesture = {
                startScale: this.scale, startOffset: { ...this.offset }, startFocal: focal, lastFocal: focal,
                startDistance: spread(points), twoFinger: points.length >= 2 ? "undecided" : null,
                dragging: false, maxPoints: points.length, moved: false,
            };
        } else {
            const g = this.gesture;
            g.maxPoints = Math.max(g.maxPoints, points.length);
            if (points.length >= 2) {
                // A second finger: the two-finger gesture starts from here.
                this.endDrag();
                g.startScale = this.scale;
                g.startOffset = { ...this.offset };
                g.startFocal = g.lastFocal = centroid(points);
                g.startDistance = spread(points);
                if (!g.twoFinger)
                    g.twoFinger = "undecided";
            }
        }
    }

    touchMove(points) {
        const g = this.gesture;
        if (!g)
            return;
        const f = centroid(points);
        if (points.length === 1 && !g.twoFinger) {
            if (!g.dragging && distance(f, g.startFocal) <= SCROLL_SLOP && !g.moved) {
                g.lastFocal = f;
                return;
            }
            g.moved = true;
            if (!g.dragging) {
                this.move(g.startFocal);
                this.flushMove();
                this.button(g.startFocal, 0, true);
                g.dragging = true;
            }
            this.move(f);
        } else if (points.length > 1) {
            this.endDrag();
            g.moved = true;
            if (!g.twoFinger)
                g.twoFinger = "undecided";
            const factor = g.startDistance > 0 ? spread(points) / g.startDistance : 1;
            if (g.twoFinger === "undecided") {
                if (Math.abs(factor - 1) > ZOOM_THRESHOLD || this.scale > 1)
                    g.twoFinger = "zoom";
                else if (distance(g.startFocal, f) > SCROLL_SLOP)
                    g.twoFinger = "scroll";
            }
            if (g.twoFinger === "zoom") {
                const scale = clamp(g.startScale * factor, 1, MAX_SCALE);
                const anchor = {
                    x: (g.startFocal.x - g.startOffset.x) / g.startScale,
                    y: (g.startFocal.y - g.startOffset.y) / g.startScale,
                };
                this.scale = scale;
                this.offset = this.clampOffset({ x: f.x - anchor.x * scale, y: f.y - anchor.y * scale });
                this.onZoom?.();
            } else if (g.twoFinger === "scroll") {
                this.send({
                    t: "ms", dx: -(f.x - g.lastFocal.x) * TOUCH_SCROLL_FACTOR,
                    dy: -(f.y - g.lastFocal.y) * TOUCH_SCROLL_FACTOR,
                });
            }
        }
        g.lastFocal = f;
    }

    // The last finger lifted; `wasLong` tells a long press the view already answered.
    touchEnd(remaining, wasLong) {
        const g = this.gesture;
        if (!g || remaining > 0)
            return;
        this.endDrag();
        if (!g.moved && g.maxPoints === 1 && !wasLong)
            this.click(g.startFocal, 0);
        this.gesture = null;
    }

    longPress() {
        const g = this.gesture;
        if (!g || g.moved || g.maxPoints !== 1)
            return false;
        this.click(g.startFocal, 1);
        return true;
    }

    endDrag() {
        const g = this.gesture;
        if (!g || !g.dragging)
            return;
        g.dragging = false;
        this.move(g.lastFocal);
        this.flushMove();
        this.button(g.lastFocal, 0, false);
    }

    dispose() {
        clearTimeout(this.moveTimer);
        this.moveTimer = null;
    }
}

function centroid(points) {
    const n = points.length || 1;
    return {
        x: points.reduce((s, p) => s + p.x, 0) / n,
        y: points.reduce((s, p) => s + p.y, 0) / n,
    };
}

function spread(points) {
    if (points.length < 2)
        return 0;
    return distance(points[0], points[1]);
}

function distance(a, b) {
    return Math.hypot(a.x - b.x, a.y - b.y);
}
