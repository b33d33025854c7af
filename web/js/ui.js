// Small helpers for building the page: elements, icons (the desktop program's SVGs, drawn in
// the current text colour through a CSS mask), icon buttons with their names, the snack bar.

export function el(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props)) {
        if (value === undefined || value === null || value === false)
            continue;
        if (key === "class")
            node.className = value;
        else if (key === "text")
            node.textContent = value;
        else if (key.startsWith("on"))
            node.addEventListener(key.slice(2).toLowerCase(), value);
        else if (key in node && typeof value !== "string")
            node[key] = value;
        else
            node.setAttribute(key, value === true ? "" : value);
    }
    for (const child of children.flat()) {
        if (child !== null && child !== undefined && child !== false)
            node.append(child);
    }
    return node;
}

export function icon(name, extraClass = "") {
    return el("span", { class: `icon icon-${name} ${extraClass}`.trim(), "aria-hidden": "true" });
}

// A button with an icon only: its name is the tooltip's text, for the eye and for assistive
// technology alike.
export function iconButton(name, label, onClick, extraClass = "") {
    return el("button", { type: "button", class: `icon-button ${extraClass}`.trim(), title: label,
        "aria-label": label, onClick }, icon(name));
}

let snackTimer = null;

export function showMessage(text) {
    const bar = document.getElementById("snackbar");
    bar.textContent = "";
    clearTimeout(snackTimer);
    // A fresh text node each time, so a screen reader announces a repeated message too.
    requestAnimationFrame(() => {
        bar.textContent = text;
        bar.classList.add("shown");
        snackTimer = setTimeout(() => bar.classList.remove("shown"), 4000);
    });
}

export function spinner(extraClass = "") {
    return el("span", { class: `spinner ${extraClass}`.trim(), "aria-hidden": "true" });
}

export function status(text) {
    return el("div", { class: "status", role: "status" }, spinner(), el("p", { text }));
}

export function clear(node) {
    while (node.firstChild)
        node.firstChild.remove();
}
