// The technician's screen for one outgoing session, from "connect" to the hang-up: waiting for
// the remote user, the unattended-access password card and proof, then the remote screen with
// chat, files, clipboard and full screen. Every final event shows one message and closes it.
import { ClipboardSync } from "./clipboard.js";
import { authProof, deriveKey } from "./crypto.js";
import { displayName } from "./home.js";
import { RemoteScreen } from "./remote_screen.js";
import { PeerSession, sizeText } from "./session.js";
import { formatId } from "./signaling.js";
import { clear, el, icon, iconButton, showMessage, spinner, status } from "./ui.js";

export function rejectText(reason) {
    switch (reason) {
    case "bad_password": return "Password errata";
    case "locked": return "Troppi tentativi errati: riprova tra qualche minuto";
    case "busy": return "Il dispositivo è già impegnato in un'altra sessione";
    case "too_many": return "Troppe richieste non accolte: riprova tra qualche minuto";
    case "unsupported": return "Questo dispositivo non può essere assistito";
    case "timeout": return "Nessuna risposta dal dispositivo remoto";
    // A Wayland host: the desktop's own sharing dialog, or what that desktop cannot do.
    case "screen_declined": return "La condivisione è stata rifiutata sul computer remoto";
    case "screen_unavailable":
        return "Il computer remoto non può condividere lo schermo: manca il portale del desktop per il controllo remoto";
    case "unattended_unavailable":
        return "Il computer remoto (Wayland) non consente l'accesso non presidiato: serve qualcuno al computer che accetti la richiesta";
    default: return "L'utente remoto ha rifiutato la richiesta";
    }
}

export class ViewerScreen {
    constructor({ signaling, book, remoteId, onClose, startedAt }) {
        this.signaling = signaling;
        this.book = book;
        this.remoteId = remoteId;
        this.onClose = onClose;
        this.startedAt = startedAt ?? performance.now();
        this.session = null;
        this.exited = false;
        this.challenge = null;
        this.submitting = false;
        this.usingSaved = false;
        this.remember = true;
        this.pendingCredential = null;
        this.chatOpen = false;
        this.fullscreen = false;
        this.controlsShown = false;
        this.screen = null;
        const device = book.byId(remoteId);
        this.title = device ? displayName(device) : formatId(remoteId);

        this.root = el("div", { class: "viewer", id: "main", tabindex: "-1", role: "main", "aria-label": "Sessione remota" });
        this.bar = el("div", { class: "viewer-bar" });
        this.body = el("div", { class: "viewer-body" });
        this.root.append(this.bar, this.body);
        this.fileInput = el("input", { type: "file", multiple: true, class: "visually-hidden", tabindex: "-1",
            "aria-hidden": "true", title: "File da inviare" });
        this.fileInput.addEventListener("change", () => this.sendPicked([...this.fileInput.files]));
        this.root.append(this.fileInput);
        this.onFullscreenChange = () => {
            if (!document.fullscreenElement && this.fullscreen)
                this.setFullscreen(false);
        };
        document.addEventListener("fullscreenchange", this.onFullscreenChange);
        this.unsubscribe = signaling.onMessage((m) => this.onMessage(m));
        signaling.send({ type: "connect", to: remoteId });
        this.render();
    }

    // Signaling.

    onMessage(message) {
        if (this.exited)
            return;
        if (message.type === "error") {
            this.exit(typeof message.message === "string" ? message.message : "Errore sconosciuto");
            return;
        }
        if (message.from !== this.remoteId || this.session)
            return;
        if (message.type === "challenge")
            this.onChallenge(String(message.salt ?? ""), String(message.nonce ?? ""));
        else if (message.type === "reject")
            this.onReject(typeof message.reason === "string" ? message.reason : null);
        else if (message.type === "accept")
            this.onAccept();
    }

    onChallenge(salt, nonce) {
        this.challenge = { salt, nonce };
        this.usingSaved = false;
        this.render();
        const credential = this.book.byId(this.remoteId)?.credential;
        if (credential && credential.salt === salt && typeof credential.key === "string") {
            this.usingSaved = true;
            this.sendProof(credential.key);
        }
    }

    async submitPassword() {
        if (!this.challenge || this.submitting)
            return;
        const password = this.passwordField?.value ?? "";
        if (!password)
            return;
        this.submitting = true;
        this.render();
        const { salt } = this.challenge;
        const key = await deriveKey(password, salt);
        if (this.exited)
            return;
        if (this.remember && this.book.loggedIn)
            this.pendingCredential = { salt, key };
        this.sendProof(key);
    }

    async sendProof(key) {
        const ownId = this.signaling.id;
        if (!ownId || !this.challenge)
            return;
        this.submitting = true;
        this.render();
        const proof = await authProof(key, this.challenge.nonce, this.remoteId, ownId);
        if (!this.exited)
            this.signaling.send({ type: "auth", to: this.remoteId, proof });
    }

    onReject(reason) {
        if (reason === "bad_password" && this.usingSaved) {
            this.book.saveCredential(this.remoteId, null).catch(() => {});
            this.exit("La password salvata non è più valida: inseriscila di nuovo");
            return;
        }
        this.exit(rejectText(reason));
    }

    onAccept() {
        const session = new PeerSession(this.signaling, this.remoteId, {
            onState: (state) => {
                if (state === "ended")
                    this.exit("Sessione terminata");
                else
                    this.render();
            },
            onStream: (stream) => this.screen?.setStream(stream) ?? (this.stream = stream),
            onData: (data) => this.wireData(data),
        });
        this.session = session;
        this.render();
        if (this.pendingCredential)
            this.book.saveCredential(this.remoteId, this.pendingCredential).catch(() => {});
    }

    wireData(data) {
        data.onChat = (message) => {
            if (!this.chatOpen)
                showMessage("Utente: " + message.text);
        };
        data.onFileReceived = (transfer) => {
            showMessage("Ricevuto " + transfer.name);
            saveDownload(transfer);
        };
        data.clipboard = new ClipboardSync(data, (waiting) => this.clipButton?.classList.toggle("waiting", waiting));
        if (data.opened)
            data.clipboard.start();
        data.listen(() => this.renderDataParts());
        this.render();
    }

    exit(text) {
        if (this.exited)
            return;
        showMessage(text);
        this.close();
    }

    // Closing, however it happens: the request is given up or the session hung up.
    close() {
        if (this.exited)
            return;
        this.exited = true;
        clearInterval(this.statsTimer);
        this.unsubscribe();
        document.removeEventListener("fullscreenchange", this.onFullscreenChange);
        if (document.fullscreenElement)
            document.exitFullscreen().catch(() => {});
        if (this.session)
            this.session.hangup();
        else
            this.signaling.send({ type: "hangup", to: this.remoteId });
        this.screen?.dispose();
        this.onClose();
    }

    // Files.

    pickFiles() {
        this.fileInput.value = "";
        this.fileInput.click();
    }

    sendPicked(files) {
        const data = this.session?.data;
        if (!data || files.length === 0)
            return;
        data.sendFiles(files).catch(() => {});
        showMessage(files.length === 1 ? "Invio di " + files[0].name : "Invio di " + files.length + " file");
    }

    // Full screen.

    setFullscreen(value) {
        this.fullscreen = value;
        this.controlsShown = false;
        if (value && !document.fullscreenElement)
            this.root.requestFullscreen?.().catch(() => {});
        else if (!value && document.fullscreenElement)
            document.exitFullscreen().catch(() => {});
        this.render();
    }

    toggleChat() {
        this.chatOpen = !this.chatOpen;
        this.render();
        if (this.chatOpen)
            this.chatField?.focus();
        else
            this.screen?.focus();
    }

    // Drawing.

    render() {
        if (this.exited)
            return;
        this.root.classList.toggle("fullscreen", this.fullscreen);
        this.renderBar();
        if (!this.session)
            this.renderWaiting();
        else if (this.session.state !== "connected")
            this.replaceBody(status("Connessione in corso…"), "connecting");
        else
            this.renderRemote();
    }

    replaceBody(node, phase) {
        if (this.phase === phase)
            return false;
        this.phase = phase;
        this.screen?.dispose();
        this.screen = null;
        clear(this.body);
        this.body.append(node);
        return true;
    }

    renderWaiting() {
        if (!this.challenge || this.usingSaved) {
            this.replaceBody(status(this.usingSaved ? "Accesso con la password salvata…"
                : "In attesa che l'utente remoto accetti…"), this.usingSaved ? "saved" : "waiting");
            return;
        }
        if (this.replaceBody(this.passwordCard(), "password"))
            this.passwordField.focus();
        this.passwordField.disabled = this.submitting;
        if (this.rememberBox)
            this.rememberBox.disabled = this.submitting;
        this.connectButton.disabled = this.submitting;
        clear(this.connectButton);
        this.connectButton.append(this.submitting ? spinner("small") : "Collegati");
        this.connectButton.setAttribute("aria-busy", String(this.submitting));
    }

    passwordCard() {
        this.passwordField = el("input", { id: "unattended-password", class: "field", type: "password", autocomplete: "off" });
        this.passwordField.addEventListener("keydown", (e) => {
            if (e.key === "Enter")
                this.submitPassword();
        });
        this.connectButton = el("button", { type: "button", class: "filled", id: "unattended-connect",
            "aria-label": "Collegati", onClick: () => this.submitPassword() }, "Collegati");
        this.rememberBox = null;
        let rememberRow = null;
        if (this.book.loggedIn) {
            this.rememberBox = el("input", { type: "checkbox", id: "remember", checked: this.remember });
            this.rememberBox.addEventListener("change", () => (this.remember = this.rememberBox.checked));
            rememberRow = el("div", { class: "check-row" }, this.rememberBox,
                el("label", { for: "remember", text: "Memorizza nella mia rubrica" }));
        }
        return el("div", { class: "password-wrap" }, el("section", { class: "card password-card", "aria-labelledby": "password-title" },
            icon("lock_open", "accent big"),
            el("h2", { id: "password-title", text: "Accesso non presidiato" }),
            el("p", { text: "Inserisci la password del dispositivo, oppure attendi che l'utente remoto accetti la richiesta." }),
            el("label", { for: "unattended-password", class: "field-label", text: "Password" }), this.passwordField,
            rememberRow, this.connectButton));
    }

    renderRemote() {
        if (this.phase !== "remote") {
            this.phase = "remote";
            clear(this.body);
            this.screen = new RemoteScreen(() => this.session?.data, this.startedAt);
            this.screen.onLeave = () => this.bar.querySelector("button")?.focus();
            if (this.stream)
                this.screen.setStream(this.stream);
            this.transfers = el("ul", { class: "transfers card", "aria-label": "Trasferimenti", hidden: true });
            this.chatPanel = this.buildChatPanel();
            this.handle = el("button", { type: "button", class: "handle", title: "Mostra i comandi",
                "aria-label": "Mostra i comandi", onClick: () => {
                    if (this.handleDragged)
                        return;
                    this.controlsShown = true;
                    this.render();
                } },
            icon("more"), el("span", { class: "badge", hidden: true }));
            this.dragHandle();
            this.body.append(this.screen.root, this.transfers, this.chatPanel, this.handle);
            this.screen.focus();
            this.statsTimer = setInterval(() => this.readStats(), 1000);
        }
        this.chatPanel.hidden = !this.chatOpen;
        this.handle.hidden = !this.fullscreen || this.controlsShown;
        this.renderDataParts();
    }

    // The full-screen handle can be dragged anywhere over the remote screen; a drag is no tap.
    dragHandle() {
        const handle = this.handle;
        let start = null;
        handle.addEventListener("pointerdown", (e) => {
            const box = this.body.getBoundingClientRect();
            const place = this.handlePosition ?? { x: (box.width - 44) / 2, y: 10 };
            start = { x: e.clientX, y: e.clientY, place };
            this.handleDragged = false;
            handle.setPointerCapture(e.pointerId);
        });
        handle.addEventListener("pointermove", (e) => {
            if (!start)
                return;
            const dx = e.clientX - start.x, dy = e.clientY - start.y;
            if (!this.handleDragged && Math.hypot(dx, dy) < 6)
                return;
            this.handleDragged = true;
            const box = this.body.getBoundingClientRect();
            this.handlePosition = {
                x: Math.min(Math.max(start.place.x + dx, 0), Math.max(box.width - 44, 0)),
                y: Math.min(Math.max(start.place.y + dy, 0), Math.max(box.height - 44, 0)),
            };
            this.placeHandle();
        });
        handle.addEventListener("pointerup", () => (start = null));
        this.placeHandle();
    }

    placeHandle() {
        if (!this.handlePosition)
            return;
        this.handle.style.left = this.handlePosition.x + "px";
        this.handle.style.top = this.handlePosition.y + "px";
    }

    // The received video's figures from getStats, on the view for whoever inspects the page.
    async readStats() {
        const video = await this.session?.stats().catch(() => null);
        if (!video || !this.screen)
            return;
        const root = this.screen.root;
        root.dataset.fps = String(video.framesPerSecond ?? 0);
        root.dataset.framesDecoded = String(video.framesDecoded ?? 0);
        root.dataset.frameSize = `${video.frameWidth ?? 0}x${video.frameHeight ?? 0}`;
    }

    buildChatPanel() {
        this.chatList = el("ol", { class: "chat-list", "aria-label": "Messaggi", "aria-live": "polite" });
        this.chatField = el("textarea", { id: "chat-field", class: "chat-field", rows: 1, placeholder: "Scrivi un messaggio…",
            "aria-label": "Scrivi un messaggio…" });
        const send = () => {
            if (this.session?.data?.sendChat(this.chatField.value))
                this.chatField.value = "";
            this.chatField.focus();
        };
        this.chatField.addEventListener("keydown", (e) => {
            if (e.key === "Enter" && !e.shiftKey) {
                e.preventDefault();
                send();
            }
        });
        this.chatField.addEventListener("focus", () => this.screen?.releaseKeys());
        return el("section", { class: "chat-panel card", "aria-labelledby": "chat-title", hidden: true },
            el("div", { class: "chat-header" }, icon("chat_outline", "accent"), el("h2", { id: "chat-title", text: "Chat con l'utente" }),
                iconButton("close", "Chiudi", () => this.toggleChat())),
            this.chatList,
            el("div", { class: "chat-input" }, this.chatField, iconButton("send", "Invia", send, "accent")));
    }

    renderDataParts() {
        const data = this.session?.data;
        if (this.chatBadge) {
            const unread = data?.unread ?? 0;
            this.chatBadge.hidden = unread === 0;
            this.chatBadge.textContent = String(unread);
        }
        if (this.phase !== "remote" || !data)
            return;
        const handleBadge = this.handle.querySelector(".badge");
        handleBadge.hidden = data.unread === 0;
        handleBadge.textContent = String(data.unread);
        if (this.chatOpen && data.unread > 0)
            data.markChatRead();
        this.renderChat(data);
        this.renderTransfers(data);
    }

    renderChat(data) {
        if (this.chatList.childElementCount === data.chat.length && data.chat.length > 0)
            return;
        clear(this.chatList);
        if (data.chat.length === 0) {
            this.chatList.append(el("li", { class: "chat-empty", text: "Nessun messaggio.\nScrivi qui sotto per iniziare." }));
            return;
        }
        for (const message of data.chat) {
            const time = message.time.toTimeString().slice(0, 5);
            this.chatList.append(el("li", { class: `bubble ${message.mine ? "mine" : "theirs"}` },
                message.mine ? null : el("span", { class: "peer", text: "Utente" }),
                el("span", { class: "bubble-text", text: message.text }),
                el("span", { class: "time", text: time })));
        }
        this.chatList.scrollTop = this.chatList.scrollHeight;
    }

    renderTransfers(data) {
        const shown = data.transfers.slice(-4).reverse();
        this.transfers.hidden = shown.length === 0;
        clear(this.transfers);
        for (const t of shown) {
            const iconName = t.status === "running" ? (t.outgoing ? "upload" : "download")
                : t.status === "done" ? "check_circle" : "error";
            const detail = t.status === "running"
                ? el("progress", { max: t.size || 1, value: t.size ? t.transferred : 1, "aria-label": "Avanzamento di " + t.name })
                : el("span", { class: "transfer-detail", text: t.status === "done"
                    ? (t.outgoing ? "Inviato · " : "Ricevuto · ") + sizeText(t.size || t.transferred) : "Trasferimento non riuscito" });
            this.transfers.append(el("li", { class: `transfer ${t.status}` }, icon(iconName, t.status),
                el("div", { class: "transfer-text" }, el("span", { class: "transfer-name", text: t.name }), detail),
                !t.outgoing && t.status === "done" && t.url
                    ? el("a", { class: "icon-button", href: t.url, download: t.name, title: "Salva " + t.name,
                        "aria-label": "Salva " + t.name }, icon("download")) : null));
        }
    }

    renderBar() {
        clear(this.bar);
        const data = this.session?.data;
        const actions = [];
        this.chatBadge = null;
        this.clipButton = null;
        if (data && this.session.state === "connected") {
            this.chatBadge = el("span", { class: "badge", hidden: data.unread === 0, text: String(data.unread) });
            const chat = el("button", { type: "button", class: "icon-button", id: "chat-toggle",
                title: this.chatOpen ? "Chiudi la chat" : "Chat con l'utente",
                "aria-label": this.chatOpen ? "Chiudi la chat" : "Chat con l'utente", "aria-pressed": String(this.chatOpen),
                onClick: () => this.toggleChat() }, icon("chat_outline"), this.chatBadge);
            actions.push(chat);
            this.clipButton = el("button", { type: "button", class: "icon-button clip", id: "clipboard",
                title: "Gli appunti sono sincronizzati automaticamente",
                "aria-label": "Gli appunti sono sincronizzati automaticamente",
                onClick: () => data.clipboard?.syncNow() }, icon("clipboard"));
            actions.push(this.clipButton, iconButton("upload_file", "Invia file", () => this.pickFiles()),
                iconButton("keyboard", "Tastiera", () => this.screen?.openKeyboard()));
        }
        if (this.session)
            actions.push(iconButton(this.fullscreen ? "fullscreen_exit" : "fullscreen",
                this.fullscreen ? "Esci da schermo intero" : "Schermo intero", () => this.setFullscreen(!this.fullscreen)));
        actions.push(el("button", { type: "button", class: "filled hangup", id: "disconnect", "aria-label": "Disconnetti",
            onClick: () => this.close() },
            icon("call_end"), el("span", { text: "Disconnetti" })));
        const leading = this.fullscreen
            ? iconButton("expand_less", "Nascondi comandi", () => { this.controlsShown = false; this.render(); })
            : iconButton("arrow_back", "Indietro", () => this.close());
        this.bar.append(leading, el("h1", { class: "viewer-title", text: this.title }), el("div", { class: "actions" }, actions));
        this.bar.hidden = this.fullscreen && !this.controlsShown;
    }

    dispose() {
        this.close();
    }
}

// A received file goes to the browser's downloads at once; its tile keeps a link to save it again.
function saveDownload(transfer) {
    const link = el("a", { href: transfer.url, download: transfer.name, class: "visually-hidden", tabindex: "-1" });
    document.body.append(link);
    link.click();
    link.remove();
}
