// The page's rules without a browser: geometry, input messages, keys, names, sizes, the proof,
// the data-channel messages. Run by node's test runner over a copy of web/js (tests/web/CMakeLists.txt).
import assert from "node:assert/strict";
import { createHmac, pbkdf2Sync, webcrypto } from "node:crypto";
import { readFileSync } from "node:fs";
import test from "node:test";

// Node 18 (Debian's) has WebCrypto only as a module member; browsers have it as a global.
globalThis.crypto ??= webcrypto;
const js = process.env.CORVANE_WEB_JS;
const { fit, RemoteInput } = await import(js + "/remote_input.js");
const { hidUsage } = await import(js + "/keys.js");
const { authProof, deriveKey } = await import(js + "/crypto.js");
const { safeName, sizeText, SessionData } = await import(js + "/session.js");
const { remoteIdDigits, connectRefusal, displayName, searchDevices } = await import(js + "/home.js");
const { formatId } = await import(js + "/signaling.js");

function recorder(now = () => 1000) {
    const sent = [];
    const input = new RemoteInput((m) => sent.push(m), now);
    input.layout(800, 600, 1600, 1000); // letterboxed: 800 × 500 at top 50
    return { sent, input };
}

test("the video is letterboxed and positions are normalised, clamped, zoom undone", () => {
    assert.deepEqual(fit(800, 600, 1600, 1000), { left: 0, top: 50, width: 800, height: 500 });
    assert.equal(fit(800, 600, 0, 1000), null);
    const { input } = recorder();
    assert.deepEqual(input.normalize({ x: 400, y: 300 }), { x: 0.5, y: 0.5 });
    assert.deepEqual(input.normalize({ x: -50, y: 10 }), { x: 0, y: 0 });
    assert.deepEqual(input.normalize({ x: 900, y: 590 }), { x: 1, y: 1 });
    input.layout(800, 600, 800, 600);
    input.scale = 2;
    assert.deepEqual(input.normalize({ x: 400, y: 300 }), { x: 0.25, y: 0.25 });
    input.scale = 3;
    assert.deepEqual(input.clampOffset({ x: 100, y: -5000 }), { x: 0, y: -1200 });
});

test("moves are coalesced to one per 16 ms with the newest position", async () => {
    let now = 1000;
    const { sent, input } = recorder(() => now);
    input.move({ x: 400, y: 300 });
    assert.equal(sent.length, 1);
    now += 5;
    input.move({ x: 0, y: 50 });
    input.move({ x: 800, y: 550 });
    assert.equal(sent.length, 1);
    await new Promise((r) => setTimeout(r, 40));
    assert.deepEqual(sent[1], { t: "mm", x: 1, y: 1 });
    assert.equal(sent.length, 2);
});

test("a press sends the move first; only changed buttons are sent", () => {
    const { sent, input } = recorder(() => 0);
    input.pointerDown({ x: 400, y: 300 }, 2);
    assert.deepEqual(sent, [{ t: "mm", x: 0.5, y: 0.5 }, { t: "mb", x: 0.5, y: 0.5, b: 1, d: true }]);
    sent.length = 0;
    input.pointerDown({ x: 400, y: 300 }, 3);
    assert.deepEqual(sent.filter((m) => m.t === "mb"), [{ t: "mb", x: 0.5, y: 0.5, b: 0, d: true }]);
    sent.length = 0;
    input.pointerUp({ x: 400, y: 300 }, 0);
    assert.deepEqual(sent.map((m) => [m.b, m.d]), [[0, false], [1, false]]);
});

test("touch: tap, long press, two-finger scroll and pinch zoom", () => {
    const { sent, input } = recorder(() => 0);
    input.touchStart([{ x: 400, y: 300 }]);
    input.touchEnd(0, false);
    assert.deepEqual(sent.map((m) => m.t + (m.b ?? "") + (m.d ?? "")), ["mm", "mb0true", "mb0false"]);
    sent.length = 0;
    input.touchStart([{ x: 400, y: 300 }]);
    assert.equal(input.longPress(), true);
    input.touchEnd(0, true);
    assert.deepEqual(sent.map((m) => m.t + (m.b ?? "") + (m.d ?? "")), ["mm", "mb1true", "mb1false"]);
    sent.length = 0;
    input.touchStart([{ x: 300, y: 300 }, { x: 500, y: 300 }]);
    input.touchMove([{ x: 300, y: 290 }, { x: 500, y: 290 }]);
    input.touchMove([{ x: 300, y: 280 }, { x: 500, y: 280 }]);
    input.touchEnd(0, false);
    assert.ok(sent.length >= 1 && sent.every((m) => m.t === "ms" && m.dx === 0 && m.dy > 0), JSON.stringify(sent));
    assert.equal(sent.at(-1).dy, 15);
    sent.length = 0;
    input.touchStart([{ x: 350, y: 300 }, { x: 450, y: 300 }]);
    input.touchMove([{ x: 300, y: 300 }, { x: 500, y: 300 }]);
    input.touchEnd(0, false);
    assert.deepEqual(sent, []);
    assert.equal(input.scale, 2);
    input.resetZoom();
    assert.equal(input.scale, 1);
});

test("keys: the same HID usages as the desktop's key table, others kept local", () => {
    const source = readFileSync(process.env.CORVANE_KEY_TABLES, "utf8");
    const linux = source.slice(source.indexOf("linuxKeys{{"));
    const desktop = new Set([...linux.slice(0, linux.indexOf("}};")).matchAll(/\{(\d+), \d+\}/g)].map((m) => Number(m[1])));
    const codes = ["Key", "Digit", "Numpad", "F"].flatMap((p) => [...Array(26).keys()].map((i) => p + (p === "Key" ? String.fromCharCode(65 + i) : i)))
        .concat(["Enter", "Escape", "Backspace", "Tab", "Space", "Minus", "Equal", "BracketLeft", "BracketRight", "Backslash",
            "IntlHash", "Semicolon", "Quote", "Backquote", "Comma", "Period", "Slash", "CapsLock", "PrintScreen", "ScrollLock",
            "Pause", "Insert", "Home", "PageUp", "Delete", "End", "PageDown", "ArrowRight", "ArrowLeft", "ArrowDown", "ArrowUp",
            "NumLock", "NumpadDivide", "NumpadMultiply", "NumpadSubtract", "NumpadAdd", "NumpadEnter", "NumpadDecimal",
            "IntlBackslash", "ContextMenu", "NumpadEqual", "ControlLeft", "ShiftLeft", "AltLeft", "MetaLeft", "ControlRight",
            "ShiftRight", "AltRight", "MetaRight"]);
    const page = new Set(codes.map(hidUsage).filter((u) => u !== undefined));
    assert.deepEqual([...page].sort((a, b) => a - b), [...desktop].sort((a, b) => a - b));
    assert.equal(hidUsage("KeyA"), 4);
    assert.equal(hidUsage("Enter"), 40);
    assert.equal(hidUsage("AudioVolumeUp"), undefined);
    const { sent, input } = recorder();
    assert.equal(input.key("ShiftLeft", true), true);
    assert.equal(input.key("KeyQ", true), true);
    assert.equal(input.key("MediaPlayPause", true), false);
    input.releaseKeys();
    assert.deepEqual(sent.slice(2), [{ t: "k", h: 225, d: false }, { t: "k", h: 20, d: false }]);
});

test("the key and the proof are those of standard PBKDF2 and HMAC-SHA-256", async () => {
    const salt = Buffer.from("0123456789abcdef").toString("base64");
    const key = await deriveKey("pässwörd €", salt);
    assert.equal(key, pbkdf2Sync(Buffer.from("pässwörd €"), Buffer.from("0123456789abcdef"), 100000, 32, "sha256").toString("base64"));
    const proof = await authProof(key, "bm9uY2U=", "123456789", "987654321");
    assert.equal(proof, createHmac("sha256", Buffer.from(key, "base64")).update("bm9uY2U=:123456789:987654321").digest("base64"));
});

test("names, sizes, IDs and the book's search", () => {
    for (const [name, safe] of [["../../etc/passwd", "passwd"], ["C:\\Users\\x\\a.txt", "a.txt"], ["a<b>.txt", "a_b_.txt"],
        ["dir/", "file"], ["..", "file"], ["   ", "file"], ["\t", "_"]])
        assert.equal(safeName(name), safe, name);
    for (const [n, text] of [[0, "0 B"], [1023, "1023 B"], [1024, "1 KB"], [1536, "2 KB"], [1048576, "1.0 MB"],
        [1073741823, "1024.0 MB"], [1073741824, "1.00 GB"]])
        assert.equal(sizeText(n), text, String(n));
    assert.equal(remoteIdDigits("123 456 789"), "123456789");
    assert.equal(remoteIdDigits("12345"), null);
    assert.equal(connectRefusal("123456789", "123456789"), "Non puoi collegarti a questo stesso dispositivo");
    assert.equal(connectRefusal("123456789", null), "Server non raggiungibile");
    assert.equal(formatId("123456789"), "123 456 789");
    const devices = [{ id: "111222333", alias: "Ufficio Rossi" }, { id: "444555666", name: "portatile" }, { id: "777888999" }];
    assert.equal(displayName(devices[2]), "777 888 999");
    assert.deepEqual(searchDevices(devices, "rossi").map((d) => d.id), ["111222333"]);
    assert.deepEqual(searchDevices(devices, "555 6").map((d) => d.id), ["444555666"]);
});

class FakeChannel extends EventTarget {
    constructor() {
        super();
        this.readyState = "open";
        this.bufferedAmount = 0;
        this.sent = [];
    }

    send(data) {
        this.sent.push(typeof data === "string" ? JSON.parse(data) : data.byteLength);
    }
}

test("the data channel: chat, clipboard in parts, files in 16 KiB pieces, received files", async () => {
    const channel = new FakeChannel();
    const data = new SessionData(channel);
    await Promise.resolve();
    assert.equal(data.sendChat("  ciao  "), true);
    assert.equal(data.sendChat("   "), false);
    assert.deepEqual(channel.sent, [{ t: "chat", s: "ciao" }]);
    channel.sent = [];
    const long = "€".repeat(30000) + "a";
    data.sendClip(long);
    assert.ok(channel.sent.length > 1 && channel.sent.every((m) => m.t === "clip-part" && m.n === channel.sent.length));
    const applied = [];
    data.clipboard = { applyRemote: (t) => applied.push(t), stop() {} };
    for (const part of channel.sent)
        data.onMessage(JSON.stringify(part));
    assert.deepEqual(applied, [long]);
    channel.sent = [];
    const bytes = new Uint8Array(40000).map((_, i) => i % 251);
    await data.sendFiles([new Blob([bytes])].map((b) => Object.assign(b, { name: "a.bin" })));
    assert.equal(channel.sent[0].t, "file");
    assert.deepEqual(channel.sent.slice(1, -1), [16384, 16384, 7232]);
    assert.deepEqual(channel.sent.at(-1), { t: "file-end", id: channel.sent[0].id });
    const received = [];
    data.onFileReceived = (t) => received.push(t);
    data.onMessage(JSON.stringify({ t: "file", id: "1", name: "../x.txt", size: 5 }));
    data.onMessage(new Uint8Array([104, 101, 108]).buffer);
    data.onMessage(new Uint8Array([108, 111]).buffer);
    data.onMessage(JSON.stringify({ t: "file-end", id: "1" }));
    assert.equal(received.length, 1);
    assert.equal(received[0].name, "x.txt");
    assert.equal(received[0].transferred, 5);
    data.onMessage(JSON.stringify({ t: "file", id: "2", name: "y.txt", size: 9 }));
    data.onMessage(new Uint8Array([1, 2]).buffer);
    data.onMessage(JSON.stringify({ t: "file-abort", id: "other" }));
    data.onMessage(JSON.stringify({ t: "file-abort", id: "2" }));
    data.onMessage(JSON.stringify({ t: "file-end", id: "2" }));
    assert.equal(received.length, 1);
    assert.equal(data.transfers.at(-1).status, "failed");
    channel.sent = [];
    const broken = { name: "rotto.bin", size: 10,
        stream: () => new ReadableStream({ pull: (c) => c.error(new Error("read error")) }) };
    await data.sendFiles([broken]);
    assert.deepEqual(channel.sent.map((m) => m.t), ["file", "file-abort"]);
    assert.equal(channel.sent[1].id, channel.sent[0].id);
    data.onMessage("not json");
    data.onMessage(JSON.stringify({ t: "chat", s: 3 }));
    data.onMessage(JSON.stringify({ t: "chat", s: " grazie " }));
    assert.deepEqual(data.chat.at(-1).text, "grazie");
    assert.equal(data.unread, 1);
});
