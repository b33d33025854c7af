// The start screen: this browser's ID, the "Assisti un dispositivo" card and, for an account,
// the address book's devices (search, online state, connect). Logging in or registering
// happens in the account dialog. Editing the book stays in the desktop program.
import { formatId } from "./signaling.js";
import { clear, el, icon, iconButton, showMessage } from "./ui.js";

// The nine digits of a typed ID (every other character dropped), or null.
export function remoteIdDigits(typed) {
    const digits = String(typed).replace(/\D/g, "");
    return digits.length === 9 ? digits : null;
}

// Why a connection cannot start now, or null.
export function connectRefusal(id, ownId) {
    if (ownId && id === ownId)
        return "Non puoi collegarti a questo stesso dispositivo";
    if (!ownId)
        return "Server non raggiungibile";
    return null;
}

export function displayName(device) {
    if (typeof device.alias === "string")
        return device.alias;
    if (typeof device.name === "string")
        return device.name;
    return formatId(device.id);
}

// The devices that match a search: every word in the name or the ID (spaces in the ID ignored).
export function searchDevices(devices, query) {
    const words = query.toLowerCase().split(/\s+/).filter(Boolean);
    return devices.filter((device) => {
        const haystack = (displayName(device) + " " + (device.name ?? "") + " " + device.id).toLowerCase();
        return words.every((w) => haystack.includes(w) || device.id.includes(w.replace(/\D/g, "") || "\u0000"));
    });
}

export class AddressBook {
    constructor(signaling) {
        this.signaling = signaling;
        this.devices = [];
        this.groups = [];
        this.loading = false;
        this.listeners = new Set();
        this.timer = null;
        this.lastEmail = null;
        signaling.onState(() => this.onSignaling());
    }

    listen(listener) {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    notify() {
        for (const listener of [...this.listeners])
            listener();
    }

    get loggedIn() {
        return this.signaling.email !== null;
    }

    onSignaling() {
        if (!this.loggedIn) {
            clearInterval(this.timer);
            this.timer = null;
            if (this.devices.length || this.groups.length) {
                this.devices = [];
                this.groups = [];
                this.notify();
            }
            this.lastId = null;
            return;
        }
        if (this.signaling.id && this.signaling.id !== this.lastId) {
            this.lastId = this.signaling.id;
            this.refresh().catch(() => {});
        }
        if (!this.timer)
            this.timer = setInterval(() => this.refresh().catch(() => {}), 30000);
    }

    async refresh() {
        if (!this.loggedIn)
            return;
        this.loading = this.devices.length === 0;
        this.notify();
        try {
            const reply = await this.signaling.request("book.list");
            if (!this.loggedIn)
                return;
            if (!Array.isArray(reply.devices) || !Array.isArray(reply.groups))
                throw new Error("Risposta del server non valida");
            this.devices = reply.devices.filter((d) => d && typeof d.id === "string");
            this.groups = reply.groups.filter((g) => g && Number.isInteger(g.id) && typeof g.name === "string");
        } finally {
            this.loading = false;
            this.notify();
        }
    }

    byId(id) {
        return this.devices.find((d) => d.id === id) ?? null;
    }

    async saveCredential(id, credential) {
        await this.signaling.request("book.update", { deviceId: id, credential });
        await this.refresh();
    }
}

export class HomeScreen {
    constructor({ signaling, book, onConnect, onLogin }) {
        this.signaling = signaling;
        this.book = book;
        this.onConnect = onConnect;
        this.onLogin = onLogin;
        this.query = "";
        this.root = el("main", { class: "home", id: "main", tabindex: "-1" });
        this.idCard = el("section", { class: "card id-card", "aria-labelledby": "own-id-caption" });
        this.connectCard = this.buildConnectCard();
        this.devicesCard = el("section", { class: "card devices-card", "aria-labelledby": "devices-title" });
        this.root.append(el("h1", { class: "visually-hidden", text: "Corvane: assistenza remota" }),
            el("div", { class: "home-column" }, this.idCard, this.connectCard), this.devicesCard);
        this.subscriptions = [signaling.onState(() => this.render()), book.listen(() => this.renderDevices())];
        this.render();
    }

    buildConnectCard() {
        this.field = el("input", {
            id: "remote-id", class: "field", type: "text", inputmode: "numeric", autocomplete: "off",
            placeholder: "123 456 789", "aria-describedby": "remote-id-hint",
        });
        this.field.addEventListener("keydown", (e) => {
            if (e.key === "Enter")
                this.submit();
        });
        const form = el("div", { class: "card connect-card", role: "region", "aria-labelledby": "connect-title" },
            el("h2", { id: "connect-title", text: "Assisti un dispositivo" }),
            el("label", { for: "remote-id", class: "field-label", text: "ID remoto" }),
            this.field,
            el("p", { id: "remote-id-hint", class: "hint", text: "Il codice di 9 cifre mostrato da Corvane sul dispositivo da assistere." }),
            el("button", { type: "button", class: "filled", id: "connect", onClick: () => this.submit() },
                icon("cast"), el("span", { text: "Connetti" })));
        return form;
    }

    submit() {
        const digits = remoteIdDigits(this.field.value);
        if (!digits) {
            showMessage("Inserisci un ID di 9 cifre");
            return;
        }
        this.connect(digits);
    }

    connect(id) {
        const refusal = connectRefusal(id, this.signaling.id);
        if (refusal) {
            showMessage(refusal);
            return;
        }
        this.onConnect(id);
    }

    render() {
        const s = this.signaling;
        clear(this.idCard);
        this.idCard.append(
            el("h2", { id: "own-id-caption", class: "caption", text: "Il tuo ID" }),
            el("p", { class: "own-id", id: "own-id", text: s.id ? formatId(s.id) : "Connessione…" }),
            el("p", { class: "hint", text: s.notice ?? (s.id ? "Questo browser è registrato come tecnico." : "Connessione al server in corso…") }));
        this.renderDevices();
    }

    renderDevices() {
        const card = this.devicesCard;
        const hadFocus = card.contains(document.activeElement) ? document.activeElement.id : null;
        clear(card);
        card.append(el("div", { class: "card-header" }, icon("computer", "accent"),
            el("h2", { id: "devices-title", text: "I miei dispositivi" }),
            this.book.loggedIn ? iconButton("refresh", "Aggiorna", () => this.book.refresh().catch((e) => showMessage(e.message))) : null));
        if (!this.book.loggedIn) {
            card.append(el("p", { class: "hint", text: "Accedi per ritrovare i computer a cui ti sei collegato e collegarti con la password salvata." }),
                el("button", { type: "button", class: "outlined", id: "devices-login", onClick: () => this.onLogin() },
                    icon("login"), el("span", { text: "Accedi o registrati" })));
            return;
        }
        const search = el("input", {
            id: "device-search", class: "field", type: "search", placeholder: "Cerca per nome o ID",
            "aria-label": "Cerca per nome o ID", value: this.query,
        });
        search.addEventListener("input", () => {
            this.query = search.value;
            this.renderList(list);
        });
        const list = el("ul", { class: "device-list", "aria-label": "Dispositivi" });
        card.append(el("div", { class: "search" }, icon("search"), search), list);
        if (this.book.loading)
            card.append(el("p", { class: "hint", role: "status", text: "Caricamento…" }));
        this.renderList(list);
        if (hadFocus)
            document.getElementById(hadFocus)?.focus();
    }

    renderList(list) {
        clear(list);
        const devices = searchDevices(this.book.devices, this.query);
        if (devices.length === 0) {
            list.append(el("li", { class: "empty", text: this.book.devices.length === 0
                ? "I dispositivi a cui ti colleghi compariranno qui." : "Nessun dispositivo corrisponde alla ricerca." }));
            return;
        }
        for (const device of devices) {
            const name = displayName(device);
            const online = device.online === true;
            const subtitle = [formatId(device.id), online ? "in linea" : "non in linea",
                device.credential ? "password salvata" : null].filter(Boolean).join(" · ");
            list.append(el("li", { class: "device" },
                el("span", { class: `dot ${online ? "online" : ""}`, "aria-hidden": "true" }),
                el("div", { class: "device-text" }, el("span", { class: "device-name", text: name }),
                    el("span", { class: "device-subtitle", text: subtitle })),
                el("button", { type: "button", class: "tonal", "aria-label": "Connetti a " + name,
                    onClick: () => this.connect(device.id) }, icon("cast"), el("span", { text: "Connetti" }))));
        }
    }

    focus() {
        this.field.focus();
    }

    dispose() {
        for (const unsubscribe of this.subscriptions)
            unsubscribe();
    }
}

// The account dialog: log in or register, as the desktop program's login dialog.
export function openAccountDialog(signaling, onDone) {
    let registerMode = false;
    const dialog = el("dialog", { class: "dialog", "aria-labelledby": "account-title" });
    const email = el("input", { id: "account-email", class: "field", type: "email", autocomplete: "username" });
    const password = el("input", { id: "account-password", class: "field", type: "password", autocomplete: "current-password" });
    const repeat = el("input", { id: "account-repeat", class: "field", type: "password", autocomplete: "new-password" });
    const repeatRow = el("div", { class: "repeat-row", hidden: true },
        el("label", { for: "account-repeat", class: "field-label", text: "Ripeti la password" }), repeat);
    const error = el("p", { class: "error", role: "alert" });
    const submit = el("button", { type: "submit", class: "filled", id: "account-submit", text: "Accedi" });
    const loginTab = el("button", { type: "button", class: "segment selected", "aria-pressed": "true", text: "Accedi" });
    const registerTab = el("button", { type: "button", class: "segment", "aria-pressed": "false", text: "Registrati" });
    const setMode = (value) => {
        registerMode = value;
        loginTab.classList.toggle("selected", !value);
        registerTab.classList.toggle("selected", value);
        loginTab.setAttribute("aria-pressed", String(!value));
        registerTab.setAttribute("aria-pressed", String(value));
        repeatRow.hidden = !value;
        submit.textContent = value ? "Crea account" : "Accedi";
        password.autocomplete = value ? "new-password" : "current-password";
        error.textContent = "";
    };
    loginTab.addEventListener("click", () => setMode(false));
    registerTab.addEventListener("click", () => setMode(true));
    const form = el("form", { method: "dialog", class: "dialog-body" },
        el("h2", { id: "account-title", text: "Account Corvane" }),
        el("div", { class: "segments", role: "group", "aria-label": "Modalità" }, loginTab, registerTab),
        el("label", { for: "account-email", class: "field-label", text: "Email" }), email,
        el("label", { for: "account-password", class: "field-label", text: "Password" }), password,
        el("p", { class: "hint", text: "Almeno 8 caratteri" }),
        repeatRow, error,
        el("div", { class: "dialog-actions" },
            el("button", { type: "button", class: "text", text: "Annulla", onClick: () => dialog.close() }), submit));
    form.addEventListener("submit", async (event) => {
        event.preventDefault();
        error.textContent = "";
        if (registerMode && password.value !== repeat.value) {
            error.textContent = "Le password non coincidono";
            return;
        }
        submit.disabled = true;
        try {
            if (registerMode)
                await signaling.register(email.value.trim(), password.value);
            else
                await signaling.login(email.value.trim(), password.value);
            dialog.close();
            onDone?.();
        } catch (e) {
            error.textContent = e.message;
        } finally {
            submit.disabled = false;
        }
    });
    dialog.append(form);
    dialog.addEventListener("close", () => dialog.remove());
    document.body.append(dialog);
    dialog.showModal();
    email.focus();
    return dialog;
}
