// Random keys, the unattended-access key derivation and the proof, as the desktop program
// computes them: PBKDF2-HMAC-SHA-256 with 100,000 iterations and a 32-byte key; the proof is
// HMAC-SHA-256 under that key over "nonce:hostId:viewerId". Base64 is the standard alphabet with
// padding.

const encoder = new TextEncoder();

export function toBase64(bytes) {
    let text = "";
    const view = new Uint8Array(bytes);
    for (let i = 0; i < view.length; i += 0x8000)
        text += String.fromCharCode(...view.subarray(i, i + 0x8000));
    return btoa(text);
}

export function fromBase64(text) {
    const raw = atob(text);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; ++i)
        out[i] = raw.charCodeAt(i);
    return out;
}

export function randomBase64(length) {
    return toBase64(crypto.getRandomValues(new Uint8Array(length)));
}

export async function deriveKey(password, saltBase64) {
    const material = await crypto.subtle.importKey("raw", encoder.encode(password), "PBKDF2", false,
        ["deriveBits"]);
    const bits = await crypto.subtle.deriveBits(
        { name: "PBKDF2", hash: "SHA-256", salt: fromBase64(saltBase64), iterations: 100000 }, material, 256);
    return toBase64(bits);
}

export async function authProof(keyBase64, nonce, first, second) {
    const key = await crypto.subtle.importKey("raw", fromBase64(keyBase64), { name: "HMAC", hash: "SHA-256" },
        false, ["sign"]);
    const mac = await crypto.subtle.sign("HMAC", key, encoder.encode(nonce + ":" + first + ":" + second));
    return toBase64(mac);
}
