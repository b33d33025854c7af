// The page's one link to corvane-server: a WebSocket to the page's own origin, the hello with
// this browser's device key, reconnection every 3 s, request/reply by "rid" and the stream of
// every other message. The same protocol the desktop program speaks; the platform is "web".
import { randomBase64 } from "./crypto.js";

const RECONNECT_MS = 3000;
const REQUEST_TIMEOUT_MS = 20000;
const KEY_ITEM = "corvane.device_key";
const TOKEN_ITEM = "corvane.account_token";

export class SignalingError extends Error {}

export function formatId(id) {
    const text = String(id);
    const runs = [];
    for (let i = 0; i < text.length; i += 3)
        runs.push(text.slice(i, i + 3));
    return runs.join(" ").trim();
}

export function deviceName() {
    const ua = navigator.userAgent;
    const browser = /Edg\//.test(ua) ? "Edge" : /Firefox\//.test(ua) ? "Firefox"
        : /Chrom(e|ium)\//.test(ua) ? "Chrome" : /Safari\//.test(ua) ? "Safari" : "Browser";
    const system = /Windows/.test(ua) ? "Windows" : /CrOS/.test(ua) ? "ChromeOS" : /Android/.test(ua) ? "Android"
        : /iPhone|iPad/.test(ua) ? "iOS" : /Mac OS X/.test(ua) ? "macOS" : /Linux/.test(ua) ? "Linux" : "";
    return "Corvane Web · " + browser + (system ? " su " + system : "");
}

export class Signaling {
    constructor(url, storage = window.localStorage) {
        this.url = url;
        this.storage = storage;
        this.socket = null;
        this.reconnectTimer = null;
        this.nextRid = 0;
        this.pending = new Map();
        this.id = null;
        this.email = null;
        this.notice = null;
        this.iceServers = [];
        this.messageListeners = new Set();
        this.stateListeners = new Set();
    }

    deviceKey() {
        let key = this.storage.getItem(KEY_ITEM);
        if (!key) {
            key = randomBase64(32);
            this.storage.setItem(KEY_ITEM, key);
        }
        return key;
    }

    onMessage(listener) {
        this.messageListeners.add(listener);
        return () => this.messageListeners.delete(listener);
    }

    onState(listener) {
        this.stateListeners.add(listener);
        return () => this.stateListeners.delete(listener);
    }

    notifyState() {
        for (const listener of [...this.stateListeners])
            listener();
    }

    start() {
        this.connect();
    }

    connect() {
        this.notice = null;
        this.id = null;
        this.notifyState();
        let socket;
        try {
            socket = new WebSocket(this.url);
        } catch {
            this.scheduleReconnect();
            return;
        }
        this.socket = socket;
        socket.addEventListener("open", () => {
            if (this.socket !== socket)
                return;
            socket.send(JSON.stringify({
                type: "hello", deviceKey: this.deviceKey(), name: deviceName(), platform: "web",
                token: this.storage.getItem(TOKEN_ITEM) || null,
            }));
        });
        socket.addEventListener("message", (event) => {
            if (this.socket === socket && typeof event.data === "string")
                this.onData(event.data);
        });
        socket.addEventListener("close", (event) => this.onClose(socket, event.code));
    }

    onClose(socket, code) {
        if (this.socket !== socket)
            return;
        this.failPending();
        if (code === 4001) {
            this.id = null;
            this.notice = "Corvane è aperto in un'altra finestra";
            this.notifyState();
            return;
        }
        this.scheduleReconnect();
    }

    scheduleReconnect() {
        this.id = null;
        clearTimeout(this.reconnectTimer);
        this.reconnectTimer = setTimeout(() => this.connect(), RECONNECT_MS);
        this.notifyState();
    }

    failPending() {
        for (const waiting of this.pending.values()) {
            clearTimeout(waiting.timer);
            waiting.reject(new SignalingError("Connessione al server persa"));
        }
        this.pending.clear();
    }

    onData(text) {
        let message;
        try {
            message = JSON.parse(text);
        } catch {
            return;
        }
        if (!message || typeof message !== "object" || Array.isArray(message))
            return;
        if (message.type === "registered") {
            this.iceServers = Array.isArray(message.iceServers) ? message.iceServers : [];
            const email = message.account && typeof message.account.email === "string" ? message.account.email : null;
            if (!email)
                this.storage.removeItem(TOKEN_ITEM);
            this.email = email;
            this.id = typeof message.id === "string" ? message.id : null;
            this.notifyState();
        } else if (message.type === "reply") {
            const waiting = this.pending.get(message.rid);
            if (!waiting)
                return;
            this.pending.delete(message.rid);
            clearTimeout(waiting.timer);
            waiting.resolve(message);
        } else {
            for (const listener of [...this.messageListeners])
                listener(message);
        }
    }

    send(message) {
        if (this.socket && this.socket.readyState === WebSocket.OPEN)
            this.socket.send(JSON.stringify(message));
    }

    request(type, fields = {}) {
        if (!this.id)
            return Promise.reject(new SignalingError("Server non raggiungibile"));
        const rid = ++this.nextRid;
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => {
                this.pending.delete(rid);
                reject(new SignalingError("Il server non risponde"));
            }, REQUEST_TIMEOUT_MS);
            this.pending.set(rid, { resolve, reject, timer });
            this.send({ type, rid, ...fields });
        }).then((reply) => {
            if (reply.ok === true)
                return reply;
            throw new SignalingError(typeof reply.error === "string" ? reply.error : "Errore sconosciuto");
        });
    }

    async authenticate(type, email, password) {
        const reply = await this.request(type, { email, password });
        if (typeof reply.token !== "string" || typeof reply.email !== "string")
            throw new SignalingError("Errore sconosciuto");
        this.storage.setItem(TOKEN_ITEM, reply.token);
        this.email = reply.email;
        this.notifyState();
    }

    login(email, password) {
        return this.authenticate("account.login", email, password);
    }

    register(email, password) {
        return this.authenticate("account.register", email, password);
    }

    async logout() {
        try {
            await this.request("account.logout");
        } finally {
            this.storage.removeItem(TOKEN_ITEM);
            this.email = null;
            this.notifyState();
        }
    }
}
