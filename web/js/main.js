// The page's entry: one signaling link for the page's life, the address book, and the two
// screens (home and viewer) swapped in the one main area.
import { AddressBook, HomeScreen, openAccountDialog } from "./home.js";
import { Signaling } from "./signaling.js";
import { clear, el, icon, showMessage } from "./ui.js";
import { ViewerScreen } from "./viewer.js";

const socketUrl = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/";
const signaling = new Signaling(socketUrl);
const book = new AddressBook(signaling);
const app = document.getElementById("app");
const header = document.getElementById("app-header");
const account = document.getElementById("account");
let screen = null;

function showHome() {
    screen?.dispose();
    header.hidden = false;
    screen = new HomeScreen({ signaling, book, onConnect: openViewer, onLogin: login });
    clear(app);
    app.append(screen.root);
    screen.focus();
    book.refresh().catch(() => {});
}

function openViewer(remoteId) {
    const startedAt = performance.now();
    screen?.dispose();
    header.hidden = true;
    screen = new ViewerScreen({ signaling, book, remoteId, startedAt, onClose: () => {
        screen = null;
        showHome();
    } });
    clear(app);
    app.append(screen.root);
    screen.root.focus();
}

function login() {
    openAccountDialog(signaling, () => book.refresh().catch(() => {}));
}

function renderAccount() {
    clear(account);
    if (signaling.email) {
        const menu = el("div", { class: "account-menu" },
            el("span", { class: "avatar", "aria-hidden": "true", text: signaling.email.slice(0, 1).toUpperCase() }),
            el("span", { class: "account-email", text: signaling.email }),
            el("button", { type: "button", class: "text", id: "logout", onClick: () => signaling.logout().catch(() => {}) },
                icon("logout"), el("span", { text: "Esci" })));
        account.append(menu);
    } else {
        account.append(el("button", { type: "button", class: "text", id: "login", onClick: login },
            icon("person"), el("span", { text: "Accedi" })));
    }
}

signaling.onState(renderAccount);
// Leaving the page hangs up, as closing the desktop viewer does.
window.addEventListener("pagehide", () => screen?.dispose());
window.addEventListener("unhandledrejection", (e) => {
    if (e.reason && typeof e.reason.message === "string")
        showMessage(e.reason.message);
});
renderAccount();
signaling.start();
showHome();
