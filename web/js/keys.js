// KeyboardEvent.code → USB HID usage of the Keyboard/Keypad page: the same numbers the desktop
// viewer sends for the same physical keys (the keys its host key table knows). Keys outside
// the table (media keys, unknown codes) are not sent and keep their local effect.

const table = new Map();

function run(codes, first) {
    codes.forEach((code, i) => table.set(code, first + i));
}

run("ABCDEFGHIJKLMNOPQRSTUVWXYZ".split("").map((c) => "Key" + c), 4);
run(["Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9", "Digit0"], 30);
run(["Enter", "Escape", "Backspace", "Tab", "Space", "Minus", "Equal", "BracketLeft", "BracketRight",
    "Backslash", "IntlHash", "Semicolon", "Quote", "Backquote", "Comma", "Period", "Slash", "CapsLock"], 40);
run(["F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"], 58);
run(["PrintScreen", "ScrollLock", "Pause", "Insert", "Home", "PageUp", "Delete", "End", "PageDown",
    "ArrowRight", "ArrowLeft", "ArrowDown", "ArrowUp", "NumLock", "NumpadDivide", "NumpadMultiply",
    "NumpadSubtract", "NumpadAdd", "NumpadEnter"], 70);
run(["Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9",
    "Numpad0", "NumpadDecimal", "IntlBackslash", "ContextMenu"], 89);
table.set("NumpadEqual", 103);
run(["ControlLeft", "ShiftLeft", "AltLeft", "MetaLeft", "ControlRight", "ShiftRight", "AltRight", "MetaRight"],
    224);
// Older names some browsers still report.
table.set("OSLeft", 227);
table.set("OSRight", 231);

export function hidUsage(code) {
    return table.get(code);
}
