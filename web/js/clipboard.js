// Clipboard text both ways through the asynchronous clipboard API. The page polls its own
// clipboard once a second while it has the focus (browsers refuse reads otherwise) and sends new
// text; text from the host is written at once, or kept until the next user gesture when the
// browser asks for one (the clipboard button then applies it).

const POLL_MS = 1000;

export class ClipboardSync {
    constructor(data, onPendingChange = () => {}) {
        this.data = data;
        this.last = null;
        this.timer = null;
        this.pending = null; // remote text not yet written locally
        this.onPendingChange = onPendingChange;
        this.started = false;
        this.primed = false;
    }

    async read() {
        if (!navigator.clipboard?.readText || !document.hasFocus())
            return null;
        try {
            return await navigator.clipboard.readText();
        } catch {
            return null;
        }
    }

    start() {
        if (this.started)
            return;
        this.started = true;
        // What is on the clipboard when the session opens is not sent.
        this.read().then((text) => {
            if (this.last === null)
                this.last = text;
            this.primed = true;
            this.timer = setInterval(() => this.tick(), POLL_MS);
        });
    }

    async tick() {
        // Until the host's text is on this clipboard, what is there is older: never send it back.
        if (this.pending !== null && !(await this.write(this.pending)))
            return;
        const text = await this.read();
        if (text === null || text === this.last || this.data.closed)
            return;
        this.last = text;
        this.data.sendClip(text);
    }

    async write(text) {
        try {
            await navigator.clipboard.writeText(text);
            if (this.pending === text) {
                this.pending = null;
                this.onPendingChange(false);
            }
            return true;
        } catch {
            return false;
        }
    }

    applyRemote(text) {
        this.last = text;
        this.pending = text;
        this.write(text).then((ok) => {
            if (!ok && this.pending === text)
                this.onPendingChange(true);
        });
    }

    // A user gesture: write what waits, then read and send what is new.
    async syncNow() {
        if (this.pending !== null)
            await this.write(this.pending);
        await this.tick();
    }

    stop() {
        clearInterval(this.timer);
        this.timer = null;
    }
}
