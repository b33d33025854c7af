// The viewer's side of a support session: the WebRTC connection negotiated through "signal"
// messages (the host offers the video and the data channel, the page answers), and the
// data-channel protocol spoken on it: input, chat, clipboard text and files both ways.

const PIECE = 16384;
const PAUSE_EVERY = 1048576;
const MAX_BUFFERED = 4194304;
const CHAT_LIMIT = 4000;
const CLIP_LIMIT = 1048576;
const MAX_MESSAGE_BYTES = 65536;
const CLIP_PART_UNITS = 8192;
// Received content is gathered into a Blob every few MiB, so the browser may keep it out of
// the page's memory (Chromium pages large blobs to disk) instead of holding every piece.
const BLOB_EVERY = 8 * 1048576;

export class PeerSession {
    constructor(signaling, peer, hooks = {}) {
        this.signaling = signaling;
        this.peer = peer;
        this.hooks = hooks; // onState(state), onStream(stream), onData(data)
        this.state = "connecting";
        this.connection = null;
        this.data = null;
        this.pendingCandidates = [];
        this.remoteSet = false;
        this.queue = Promise.resolve();
        this.unsubscribe = signaling.onMessage((message) => {
            if (message.from !== peer)
                return;
            // Messages are handled one after the other, as they arrived.
            this.queue = this.queue.then(() => this.onMessage(message)).catch((e) => {
                if (this.state !== "ended")
                    console.warn("signal handling failed:", e);
            });
        });
    }

    setState(state) {
        if (this.state === state)
            return;
        this.state = state;
        this.hooks.onState?.(state);
    }

    createPeerConnection() {
        const pc = new RTCPeerConnection({ iceServers: this.signaling.iceServers });
        pc.addEventListener("icecandidate", (event) => {
            if (!event.candidate || !event.candidate.candidate)
                return;
            this.signaling.send({
                type: "signal", to: this.peer, data: {
                    candidate: {
                        candidate: event.candidate.candidate, sdpMid: event.candidate.sdpMid ?? null,
                        sdpMLineIndex: event.candidate.sdpMLineIndex ?? null,
                    },
                },
            });
        });
        pc.addEventListener("connectionstatechange", () => {
            if (pc.connectionState === "failed" || pc.connectionState === "closed")
                this.hangup();
            else if (pc.connectionState === "connected" && this.state === "connecting")
                this.setState("connected");
        });
        pc.addEventListener("track", (event) => {
            if (event.streams.length > 0)
                this.hooks.onStream?.(event.streams[0]);
            else
                this.hooks.onStream?.(new MediaStream([event.track]));
        });
        pc.addEventListener("datachannel", (event) => {
            this.data = new SessionData(event.channel);
            this.hooks.onData?.(this.data);
        });
        this.connection = pc;
    }

    async onMessage(message) {
        if (this.state === "ended")
            return;
        if (message.type === "hangup") {
            this.close();
        } else if (message.type === "signal" && message.data && typeof message.data === "object") {
            if (message.data.sdp)
                await this.onDescription(message.data.sdp);
            if (message.data.candidate)
                await this.onCandidate(message.data.candidate);
        }
    }

    async onDescription(sdp) {
        if (!this.connection)
            this.createPeerConnection();
        const pc = this.connection;
        await pc.setRemoteDescription({ type: sdp.type, sdp: sdp.sdp });
        this.remoteSet = true;
        while (this.pendingCandidates.length > 0)
            await pc.addIceCandidate(this.pendingCandidates.shift());
        if (sdp.type === "offer") {
            const answer = await pc.createAnswer();
            await pc.setLocalDescription(answer);
            this.signaling.send({
                type: "signal", to: this.peer,
                data: { sdp: { sdp: pc.localDescription.sdp, type: pc.localDescription.type } },
            });
        }
    }

    async onCandidate(candidate) {
        const init = {
            candidate: candidate.candidate, sdpMid: candidate.sdpMid ?? null,
            sdpMLineIndex: candidate.sdpMLineIndex ?? null,
        };
        if (init.sdpMid === null && init.sdpMLineIndex === null)
            init.sdpMLineIndex = 0;
        if (this.remoteSet)
            await this.connection.addIceCandidate(init);
        else
            this.pendingCandidates.push(init);
    }

    hangup() {
        if (this.state === "ended")
            return;
        this.signaling.send({ type: "hangup", to: this.peer });
        this.close();
    }

    close() {
        if (this.state === "ended")
            return;
        this.setState("ended");
        this.unsubscribe();
        this.data?.dispose();
        this.data = null;
        this.connection?.close();
        this.connection = null;
    }

    async stats() {
        if (!this.connection)
            return null;
        const report = await this.connection.getStats();
        let video = null;
        report.forEach((entry) => {
            if (entry.type === "inbound-rtp" && entry.kind === "video")
                video = entry;
        });
        return video;
    }
}

function microsecondsNow() {
    return String(Math.round((performance.timeOrigin + performance.now()) * 1000));
}

export class SessionData {
    constructor(channel) {
        this.channel = channel;
        this.closed = false;
        this.opened = false;
        this.transfers = [];
        this.chat = [];
        this.unread = 0;
        this.listeners = new Set();
        this.onChat = null;
        this.onFileReceived = null;
        this.clipboard = null; // a ClipboardSync, set by the page
        this.outgoing = [];
        this.sending = false;
        this.incoming = null;
        this.clipParts = null;
        channel.binaryType = "arraybuffer";
        channel.bufferedAmountLowThreshold = 1048576;
        channel.addEventListener("open", () => this.markOpen());
        channel.addEventListener("close", () => this.failIncoming());
        channel.addEventListener("message", (event) => this.onMessage(event.data));
        if (channel.readyState === "open")
            queueMicrotask(() => this.markOpen());
    }

    get isOpen() {
        return this.opened && !this.closed && this.channel.readyState === "open";
    }

    listen(listener) {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    notify() {
        if (this.closed)
            return;
        for (const listener of [...this.listeners])
            listener();
    }

    markOpen() {
        if (this.opened)
            return;
        this.opened = true;
        this.clipboard?.start();
        this.notify();
    }

    sendJson(object) {
        try {
            this.channel.send(JSON.stringify(object));
            return true;
        } catch {
            return false;
        }
    }

    sendInput(message) {
        if (this.isOpen)
            this.sendJson(message);
    }

    onMessage(data) {
        if (this.closed)
            return;
        if (typeof data !== "string") {
            this.receivePiece(data);
            return;
        }
        let message;
        try {
            message = JSON.parse(data);
        } catch {
            return;
        }
        if (!message || typeof message !== "object" || Array.isArray(message))
            return;
        switch (message.t) {
        case "chat": this.receiveChat(message); break;
        case "clip": if (typeof message.text === "string") this.applyClip(message.text); break;
        case "clip-part": this.receiveClipPart(message); break;
        case "file": this.startIncoming(message); break;
        case "file-end": if (typeof message.id === "string") this.finishIncoming(); break;
        case "file-abort": if (typeof message.id === "string") this.abortIncoming(message.id); break;
        default: break; // input is for the host; unknown types are ignored
        }
    }

    // Chat.

    sendChat(text) {
        let s = text.trim();
        if (!s || !this.isOpen)
            return false;
        s = s.slice(0, CHAT_LIMIT);
        this.sendJson({ t: "chat", s });
        this.chat.push({ text: s, mine: true, time: new Date() });
        this.notify();
        return true;
    }

    receiveChat(message) {
        if (message.s !== undefined && message.s !== null && typeof message.s !== "string")
            return;
        const s = (message.s ?? "").trim().slice(0, CHAT_LIMIT);
        if (!s)
            return;
        const entry = { text: s, mine: false, time: new Date() };
        this.chat.push(entry);
        this.unread += 1;
        this.notify();
        this.onChat?.(entry);
    }

    markChatRead() {
        if (this.unread === 0)
            return;
        this.unread = 0;
        this.notify();
    }

    // Clipboard text: one "clip", or "clip-part" pieces when the text would pass the channel's
    // 64 KiB message limit.

    sendClip(text) {
        if (text.length > CLIP_LIMIT || !this.isOpen)
            return false;
        const whole = JSON.stringify({ t: "clip", text });
        if (new TextEncoder().encode(whole).length <= MAX_MESSAGE_BYTES)
            return this.sendJson({ t: "clip", text });
        const pieces = [];
        for (let at = 0; at < text.length;) {
            let length = Math.min(CLIP_PART_UNITS, text.length - at);
            const last = text.charCodeAt(at + length - 1);
            if (at + length < text.length && last >= 0xd800 && last <= 0xdbff)
                --length;
            pieces.push(text.slice(at, at + length));
            at += length;
        }
        pieces.forEach((piece, i) => this.sendJson({ t: "clip-part", i, n: pieces.length, text: piece }));
        return true;
    }

    receiveClipPart(message) {
        const { i, n, text } = message;
        if (!Number.isInteger(i) || !Number.isInteger(n) || typeof text !== "string" || n < 1 || i < 0 || i >= n) {
            this.clipParts = null;
            return;
        }
        if (i === 0)
            this.clipParts = { n, next: 0, text: "" };
        if (!this.clipParts || i !== this.clipParts.next || n !== this.clipParts.n ||
            this.clipParts.text.length + text.length > CLIP_LIMIT) {
            this.clipParts = null;
            return;
        }
        this.clipParts.text += text;
        this.clipParts.next = i + 1;
        if (this.clipParts.next === n) {
            const whole = this.clipParts.text;
            this.clipParts = null;
            this.applyClip(whole);
        }
    }

    applyClip(text) {
        this.clipboard?.applyRemote(text);
    }

    // Files.

    sendFiles(files) {
        this.outgoing.push(...files);
        if (this.sending)
            return Promise.resolve();
        this.sending = true;
        return (async () => {
            try {
                await this.waitOpen();
                while (this.outgoing.length > 0 && !this.closed)
                    await this.sendFile(this.outgoing.shift());
            } finally {
                this.sending = false;
            }
        })();
    }

    waitOpen() {
        if (this.opened)
            return Promise.resolve();
        return new Promise((resolve) => this.channel.addEventListener("open", resolve, { once: true }));
    }

    async sendFile(file) {
        const transfer = {
            id: microsecondsNow(), name: file.name, size: file.size || 0, outgoing: true, transferred: 0,
            status: "running", url: null,
        };
        this.transfers.push(transfer);
        this.notify();
        if (!this.sendJson({ t: "file", id: transfer.id, name: file.name, size: transfer.size })) {
            transfer.status = "failed";
            this.notify();
            return;
        }
        try {
            const reader = file.stream().getReader();
            let sincePause = 0;
            for (;;) {
                const { done, value } = await reader.read();
                if (done)
                    break;
                for (let at = 0; at < value.length; at += PIECE) {
                    if (this.closed)
                        throw new Error("sessione chiusa");
                    const piece = value.subarray(at, Math.min(at + PIECE, value.length));
                    this.channel.send(piece);
                    transfer.transferred += piece.length;
                    sincePause += piece.length;
                    if (sincePause >= PAUSE_EVERY) {
                        this.notify();
                        await this.drain();
                        sincePause = 0;
                    }
                }
            }
            if (!this.sendJson({ t: "file-end", id: transfer.id }))
                throw new Error("send failed");
            transfer.status = "done";
        } catch {
            // Announced but not finished: the receiver deletes what it wrote.
            transfer.status = "failed";
            if (!this.closed)
                this.sendJson({ t: "file-abort", id: transfer.id });
        }
        this.notify();
    }

    drain() {
        if (this.closed || this.channel.bufferedAmount <= MAX_BUFFERED)
            return Promise.resolve();
        return new Promise((resolve) => {
            const check = () => {
                if (this.closed || this.channel.readyState !== "open" || this.channel.bufferedAmount <= MAX_BUFFERED) {
                    this.channel.removeEventListener("bufferedamountlow", check);
                    clearInterval(timer);
                    resolve();
                }
            };
            const timer = setInterval(check, 20);
            this.channel.addEventListener("bufferedamountlow", check);
        });
    }

    startIncoming(message) {
        if (typeof message.id !== "string" || (message.name !== undefined && typeof message.name !== "string") ||
            (message.size !== undefined && !Number.isInteger(message.size)))
            return;
        if (this.incoming)
            this.failIncoming();
        const transfer = {
            id: message.id, name: safeName(message.name ?? "file"), size: message.size ?? 0, outgoing: false,
            transferred: 0, status: "running", url: null,
        };
        this.incoming = { transfer, blob: new Blob([]), pieces: [], pending: 0 };
        this.transfers.push(transfer);
        this.notify();
    }

    receivePiece(buffer) {
        const incoming = this.incoming;
        if (!incoming)
            return;
        incoming.pieces.push(buffer);
        incoming.pending += buffer.byteLength;
        if (incoming.pending >= BLOB_EVERY) {
            incoming.blob = new Blob([incoming.blob, ...incoming.pieces]);
            incoming.pieces = [];
            incoming.pending = 0;
        }
        const transfer = incoming.transfer;
        transfer.transferred += buffer.byteLength;
        if (transfer.transferred % 1048576 < buffer.byteLength)
            this.notify();
    }

    finishIncoming() {
        const incoming = this.incoming;
        if (!incoming)
            return;
        this.incoming = null;
        const blob = new Blob([incoming.blob, ...incoming.pieces], { type: "application/octet-stream" });
        incoming.transfer.url = URL.createObjectURL(blob);
        incoming.transfer.status = "done";
        this.notify();
        this.onFileReceived?.(incoming.transfer);
    }

    abortIncoming(id) {
        if (this.incoming && this.incoming.transfer.id === id)
            this.failIncoming();
    }

    failIncoming() {
        const incoming = this.incoming;
        if (!incoming)
            return;
        this.incoming = null;
        incoming.transfer.status = "failed";
        this.notify();
    }

    dispose() {
        if (this.closed)
            return;
        this.failIncoming();
        this.closed = true;
        this.clipboard?.stop();
        this.listeners.clear();
    }
}

// A received name as the desktop keeps it: the last path part, no control or reserved
// characters, never empty, "." or "..".
export function safeName(name) {
    const last = String(name).split(/[/\\]/).pop();
    // eslint-disable-next-line no-control-regex
    const cleaned = last.replace(/[\u0000-\u001f<>:"|?*]/g, "_").trim();
    return cleaned === "" || cleaned === "." || cleaned === ".." ? "file" : cleaned;
}

// Size texts of the transfers list: 512 B, 2 KB, 1.0 MB, 1.00 GB.
export function sizeText(n) {
    if (n < 1024)
        return n + " B";
    if (n < 1048576)
        return Math.round(n / 1024) + " KB";
    if (n < 1073741824)
        return (Math.round(n / 1048576 * 10) / 10).toFixed(1) + " MB";
    return (Math.round(n / 1073741824 * 100) / 100).toFixed(2) + " GB";
}
