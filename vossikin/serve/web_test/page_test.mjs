// The page of `vossikin serve` in headless Chromium, driven by puppeteer-core:
//   node page_test.mjs URL SCREENSHOT.png
// against the mill test pack of serve_test.cpp. Loads the page, asks a question (passages
// and the answer appear), opens a source, sees a figure load, checks that a hostile title
// shows as text, runs a recall, fits a phone's screen in dark appearance, and keeps two
// screenshots (SCREENSHOT and SCREENSHOT-phone-dark.png). Exits non-zero on the first failure.
import { createRequire } from "node:module";
import { mkdtempSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

const [url, screenshot] = process.argv.slice(2);
const modules = process.env.VK_WEB_TEST_MODULES;
const require = createRequire(path.join(modules, "package.json"));
const puppeteer = require("puppeteer-core");

// Chromium from a setting or from PATH: users' browsers live in different places.
function chromium() {
  if (process.env.VK_CHROMIUM) return process.env.VK_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(":")) {
    for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
      const candidate = path.join(dir, name);
      if (existsSync(candidate)) return candidate;
    }
  }
  throw new Error("no chromium on PATH (set VK_CHROMIUM)");
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

const profile = mkdtempSync(path.join(tmpdir(), "vk-chromium-"));
const args = [
  "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`,
];
if (process.getuid?.() === 0) args.push("--no-sandbox");  // Chromium refuses to start as root otherwise
const browser = await puppeteer.launch({ executablePath: chromium(), args, headless: true, userDataDir: profile });
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 900, height: 1100 });
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });

  await page.goto(url, { waitUntil: "networkidle0" });
  await page.waitForFunction(() => document.getElementById("packs").textContent.includes("Mills of the river"));

  // A question: the sources first, then the answer streams in and ends with its sources.
  await page.type("#question", "Who granted the mill charter?");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#results .card");
  // The tiny model writes its 512 tokens in seconds on an idle machine, far slower on a busy one.
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("sources:"), { timeout: 240000 });
  const answer = await page.$eval("#answer", (e) => e.textContent);
  check(answer.trim().length > 0, "no answer text");
  const titles = await page.$$eval("#results .card .title", (nodes) => nodes.map((n) => n.textContent));
  check(titles[0] === "[1] Mill charter", "first source: " + titles[0]);
  const marks = await page.$$eval("#results .card mark", (nodes) => nodes.map((n) => n.textContent.toLowerCase()));
  check(marks.includes("mill") && marks.includes("charter"), "matched words not marked: " + marks);

  // The hostile title is text: no script ran, no element came from it.
  const hostile = titles.find((t) => t.includes("<script>"));
  check(hostile && hostile.includes('<img src=x onerror="window.pwned=2"> Mill ledger'), "hostile title not shown as text");
  check(await page.evaluate(() => window.pwned === undefined), "a pack title ran script");
  check(await page.$$eval("img[src='x']", (n) => n.length) === 0, "a pack title made an element");

  // The figure of the first source loads inline.
  await page.waitForFunction(() => {
    const img = document.querySelector("#results .figures img");
    return img && img.complete && img.naturalWidth === 40;
  });

  await page.screenshot({ path: screenshot, fullPage: true });

  // A source opens whole (by keyboard), and Escape closes it.
  await page.focus("#results .card");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#passage[open]");
  const whole = await page.$eval("#passage-text", (e) => e.textContent);
  check(whole.includes("granted a charter by the guild"), "whole passage: " + whole);
  await page.waitForFunction(() => document.querySelector("#passage-figures img")?.naturalWidth === 40);
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.getElementById("passage").open);

  // A recall: the verbatim matches with the phrase marked.
  await page.click("#recall");
  await page.click("#question", { clickCount: 3 });
  await page.type("#question", "river mill");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("results-title").textContent === "Verbatim matches");
  const hits = await page.$$eval("#results .hit mark", (nodes) => nodes.map((n) => n.textContent));
  check(hits.length === 2 && hits.every((h) => h === "river mill"), "recall hits: " + hits);

  // On a phone-sized screen in dark appearance nothing runs off the side.
  await page.setViewport({ width: 390, height: 844 });  // (isMobile would reload the page)
  await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "dark" }]);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 0, "the page is " + overflow + " pixels wider than a phone's screen");
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  check(background === "rgb(23, 24, 27)", "dark appearance not followed: " + background);
  await page.screenshot({ path: screenshot.replace(/\.png$/, "-phone-dark.png"), fullPage: false });

  check(problems.length === 0, "errors in the page: " + problems.join("; "));
  console.log("page test passed");
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
