// The browser side of the web test: Debian's Chromium, headless, driven by playwright-core.
// Answers one JSON line per request line on standard input, like the accessibility agent of
// the end-to-end test. Every request names an operation and its arguments; the answer has
// "ok" and, on failure, "error".
import { createInterface } from "node:readline";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { chromium } from "playwright-core";

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

const args = JSON.parse(process.argv[2]);
// A fresh profile folder each run (launchPersistentContext passes it as --user-data-dir).
const context = await chromium.launchPersistentContext(args.profile, {
    executablePath: args.chromium ?? "/usr/bin/chromium",
    headless: true,
    // The flags keep Chromium to loopback and to what the test gives it; loopback candidates
    // are normally hidden from WebRTC, and the test's peers live only there.
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-features=WebRtcHideLocalIpsWithMdns", "--allow-loopback-in-peer-connection"],
    ignoreDefaultArgs: ["--enable-automation"],
    ignoreHTTPSErrors: true, acceptDownloads: true, locale: "it-IT",
    viewport: args.viewport ?? { width: 1280, height: 800 }, hasTouch: !!args.touch,
    isMobile: !!args.touch, deviceScaleFactor: 1,
});
const browser = context;
await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: args.origin });
const page = context.pages()[0] ?? await context.newPage();
const console_ = [];
const violations = [];
page.on("console", (m) => console_.push(m.type() + ": " + m.text()));
page.on("pageerror", (e) => console_.push("pageerror: " + e.message));
const downloads = [];
page.on("download", (d) => downloads.push(d));
let cdp = null;

// A control by its accessible role and name, as a user with assistive technology finds it.
function control(req) {
    const options = { name: req.name, exact: req.exact ?? true };
    return page.getByRole(req.role ?? "button", options).first();
}

const ops = {
    async goto(req) {
        await page.goto(req.url, { waitUntil: "load" });
        await page.evaluate(() => {
            window.__cspViolations = [];
            document.addEventListener("securitypolicyviolation", (e) =>
                window.__cspViolations.push(e.violatedDirective + " " + e.blockedURI));
        });
        return {};
    },
    async reload() {
        await page.reload({ waitUntil: "load" });
        return {};
    },
    async click(req) {
        await control(req).click({ timeout: req.timeout ?? 30000, button: req.button ?? "left" });
        return {};
    },
    async tap(req) {
        await control(req).tap({ timeout: req.timeout ?? 30000 });
        return {};
    },
    async fill(req) {
        await page.getByLabel(req.label, { exact: true }).first().fill(req.text, { timeout: req.timeout ?? 30000 });
        return {};
    },
    async press(req) {
        await page.keyboard.press(req.key);
        return {};
    },
    async type(req) {
        await page.keyboard.type(req.text, { delay: req.delay ?? 30 });
        return {};
    },
    async find(req) {
        const locator = req.text !== undefined ? page.getByText(req.text, { exact: req.exact ?? false }).first() : control(req);
        await locator.waitFor({ state: req.state ?? "visible", timeout: req.timeout ?? 30000 });
        return { text: req.state === "hidden" || req.state === "detached" ? null : await locator.textContent() };
    },
    async attr(req) {
        const locator = control(req);
        await locator.waitFor({ timeout: req.timeout ?? 30000 });
        return { value: await locator.getAttribute(req.attr) };
    },
    async focus(req) {
        await control(req).focus();
        return {};
    },
    async mouse(req) {
        if (req.action === "move")
            await page.mouse.move(req.x, req.y, { steps: req.steps ?? 1 });
        else if (req.action === "down")
            await page.mouse.down({ button: req.button ?? "left" });
        else if (req.action === "up")
            await page.mouse.up({ button: req.button ?? "left" });
        else if (req.action === "wheel")
            await page.mouse.wheel(req.dx ?? 0, req.dy ?? 0);
        return {};
    },
    // Raw touch points through the DevTools protocol: taps, long presses, two-finger gestures.
    async touch(req) {
        cdp ??= await context.newCDPSession(page);
        await cdp.send("Input.dispatchTouchEvent", { type: req.type, touchPoints: req.points ?? [] });
        return {};
    },
    async eval(req) {
        return { value: await page.evaluate(req.expression) };
    },
    async waitFunction(req) {
        const handle = await page.waitForFunction(req.expression, null, { timeout: req.timeout ?? 30000, polling: 200 });
        return { value: await handle.jsonValue() };
    },
    async upload(req) {
        const chooser = page.waitForEvent("filechooser", { timeout: 30000 });
        await control(req).click();
        await (await chooser).setFiles(req.files);
        return {};
    },
    async download(req) {
        const deadline = Date.now() + (req.timeout ?? 60000);
        while (Date.now() < deadline) {
            const d = downloads.find((x) => x.suggestedFilename() === req.name);
            if (d) {
                await d.saveAs(req.path);
                return { failure: await d.failure() };
            }
            await page.waitForTimeout(200);
        }
        throw new Error("no download of " + req.name);
    },
    async clipboard(req) {
        if (req.write !== undefined) {
            await page.evaluate((t) => navigator.clipboard.writeText(t), req.write);
            return {};
        }
        return { text: await page.evaluate(() => navigator.clipboard.readText()) };
    },
    async viewport(req) {
        await page.setViewportSize({ width: req.width, height: req.height });
        return {};
    },
    async screenshot(req) {
        await page.screenshot({ path: req.path, fullPage: !!req.fullPage });
        return {};
    },
    async axe() {
        await page.evaluate(axeSource);
        const result = await page.evaluate(async () => {
            const r = await window.axe.run(document, { resultTypes: ["violations"] });
            return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
                nodes: v.nodes.slice(0, 5).map((n) => n.target.join(" ")) }));
        });
        return { violations: result };
    },
    // The host's test pattern in the current video frame: for each coloured block its box as
    // fractions of the picture, and where the picture lies on the page.
    async pattern() {
        return { value: await page.evaluate(() => {
            const video = document.querySelector(".remote-video");
            const screen = document.querySelector(".remote-screen");
            if (!video || !screen || !video.videoWidth)
                return null;
            const w = video.videoWidth, h = video.videoHeight;
            const canvas = document.createElement("canvas");
            canvas.width = w;
            canvas.height = h;
            const g = canvas.getContext("2d", { willReadFrequently: true });
            g.drawImage(video, 0, 0, w, h);
            const px = g.getImageData(0, 0, w, h).data;
            const colours = { red: [1, 0, 0], green: [0, 1, 0], blue: [0, 0, 1], yellow: [1, 1, 0], cyan: [0, 1, 1] };
            const blocks = {};
            for (const [name, want] of Object.entries(colours)) {
                let count = 0, x0 = w, y0 = h, x1 = -1, y1 = -1;
                for (let y = 0; y < h; ++y) {
                    for (let x = 0; x < w; ++x) {
                        const i = (y * w + x) * 4;
                        const ok = [px[i], px[i + 1], px[i + 2]].every((v, c) => (want[c] ? v > 170 : v < 90));
                        if (!ok)
                            continue;
                        ++count;
                        x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y);
                    }
                }
                blocks[name] = { count, x0: x0 / w, y0: y0 / h, x1: (x1 + 1) / w, y1: (y1 + 1) / h };
            }
            const r = screen.getBoundingClientRect();
            return { width: w, height: h, blocks, view: { left: r.left, top: r.top, width: r.width, height: r.height } };
        }) };
    },
    async log() {
        const csp = await page.evaluate(() => window.__cspViolations ?? []).catch(() => []);
        return { console: console_.slice(-200), csp };
    },
    async close() {
        await browser.close();
        setTimeout(() => process.exit(0), 100);
        return {};
    },
};

process.stdout.write(JSON.stringify({ ready: true, version: context.browser()?.version() ?? "" }) + "\n");
const lines = createInterface({ input: process.stdin });
let queue = Promise.resolve();
lines.on("line", (line) => {
    queue = queue.then(async () => {
        let reply;
        try {
            const req = JSON.parse(line);
            const op = ops[req.op];
            if (!op)
                throw new Error("unknown operation " + req.op);
            reply = { ok: true, ...(await op(req)) };
        } catch (e) {
            reply = { ok: false, error: String(e && e.message ? e.message : e).slice(0, 2000) };
        }
        process.stdout.write(JSON.stringify(reply) + "\n");
    });
});
lines.on("close", () => queue.then(() => browser.close()).finally(() => process.exit(0)));
